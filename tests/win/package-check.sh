#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows package: each .exe imports only Windows' own DLLs (static
# C++ runtime, no Qt, no MinGW DLLs to ship), and the zip holds exactly the
# two programs, the licence and the short readme.
# Usage: tests/win/package-check.sh STAGE_DIR ZIP
set -euo pipefail
build="$1" zip="$2"
objdump=x86_64-w64-mingw32-objdump
fail=0

# Windows' system DLLs the programs may use; anything else would have to ship.
allowed='^(KERNEL32|USER32|GDI32|COMCTL32|COMDLG32|SHELL32|ADVAPI32|SETUPAPI|HID|BCRYPT|WINMM|OLE32|msvcrt|api-ms-win-[a-z0-9-]+)\.dll$'
for exe in "$build/q7-upgrade.exe" "$build/q7-upgrade-cli.exe"; do
  if [ ! -f "$exe" ]; then
    echo "missing: $exe"
    fail=1
    continue
  fi
  # Page-aligned sections: Wine maps them; from a share that gives short
  # reads it would otherwise load them half read (CMakeLists.txt).
  alignment=$("$objdump" -p "$exe" | sed -n 's/^FileAlignment[[:space:]]*//p')
  if [ "$((16#${alignment:-0}))" -lt 4096 ]; then
    echo "$(basename "$exe"): file alignment 0x${alignment:-?}, not a page"
    fail=1
  fi
  echo "$(basename "$exe"): $(stat -c %s "$exe") bytes, imports:"
  while read -r dll; do
    if [[ "$dll" =~ $allowed ]] || [[ "${dll^^}" =~ ${allowed^^} ]]; then
      echo "  $dll"
    else
      echo "  $dll  <- not a Windows system DLL"
      fail=1
    fi
  done < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done

# Each program carries its version block (UTF-16 in the resources); the
# command line's manifest asks for UTF-8 and long paths.
for exe in "$build/q7-upgrade.exe" "$build/q7-upgrade-cli.exe"; do
  [ -f "$exe" ] || continue
  if ! x86_64-w64-mingw32-strings -a -el "$exe" | grep -qx 'FileVersion'; then
    echo "$(basename "$exe"): no version block"
    fail=1
  fi
done
for want in '>UTF-8</activeCodePage>' '>true</longPathAware>'; do
  if ! x86_64-w64-mingw32-strings -a "$build/q7-upgrade-cli.exe" | grep -qF "$want"; then
    echo "q7-upgrade-cli.exe: its manifest lacks $want"
    fail=1
  fi
done

want=$'LICENSE\nREADME-Windows.txt\nq7-upgrade-cli.exe\nq7-upgrade.exe'
# Files only: the folder's own entry would read as an empty name.
have=$(unzip -Z1 "$zip" | grep -v '/$' | sed 's#.*/##' | LC_ALL=C sort)
if [ "$have" != "$want" ]; then
  echo "the zip holds:"; echo "$have"; echo "instead of:"; echo "$want"
  fail=1
fi
exit $fail
