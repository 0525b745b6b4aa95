#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows package: each .exe imports only Windows' own DLLs (static
# C++ runtime, no Qt, no MinGW DLLs to ship), and the zip holds exactly the
# two programs, the licence and the short readme, which names the image the
# programs carry and says whether they are signed, truly.
# Usage: tests/win/package-check.sh STAGE_DIR ZIP
set -euo pipefail
build="$1" zip="$2"
objdump=x86_64-w64-mingw32-objdump
fail=0

# Windows' system DLLs the programs may use (Secur32 and WS2_32: libpq's TLS and sockets); anything else would have to ship.
allowed='^(KERNEL32|USER32|GDI32|COMCTL32|COMDLG32|SHELL32|ADVAPI32|SETUPAPI|HID|BCRYPT|WINMM|OLE32|SECUR32|WS2_32|msvcrt|api-ms-win-[a-z0-9-]+)\.dll$'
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
  # Whole outputs into grep: with pipefail, a grep -q that stops early fails the pipe.
  if ! grep -qx 'FileVersion' <<<"$(x86_64-w64-mingw32-strings -a -el "$exe")"; then
    echo "$(basename "$exe"): no version block"
    fail=1
  fi
done
for want in '>UTF-8</activeCodePage>' '>true</longPathAware>'; do
  if ! grep -qF "$want" <<<"$(x86_64-w64-mingw32-strings -a "$build/q7-upgrade-cli.exe")"; then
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

# The readme as it is in the zip: generated whole, naming an image, telling
# the truth about the programs' signatures, and saying how to remove them.
readme=$(unzip -p "$zip" '*/README-Windows.txt' 2>/dev/null || true)
if grep -q '@[A-Z]*@' <<<"$readme"; then
  echo "README-Windows.txt has a marker its generator did not replace"
  fail=1
fi
if ! grep -Eq '^  SHA-256: +[0-9a-f]{64}$' <<<"$readme" ||
  ! grep -Eq '^  (placeholder: simulated dongles only|Release: )' <<<"$readme"; then
  echo "README-Windows.txt does not name the image the programs carry"
  fail=1
fi
grep -q '^Removing it$' <<<"$readme" || { echo "README-Windows.txt does not say how to remove the programs"; fail=1; }
for exe in "$build/q7-upgrade.exe" "$build/q7-upgrade-cli.exe"; do
  [ -f "$exe" ] || continue
  # The certificate table (data directory entry 4) holds an Authenticode signature.
  signed=0
  headers=$("$objdump" -p "$exe")
  grep -Eq '^Entry 4 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Security Directory' <<<"$headers" && signed=1
  claims=0
  grep -q '^  Both programs are signed' <<<"$readme" && claims=1
  if [ "$signed" != "$claims" ]; then
    echo "$(basename "$exe") is $([ $signed = 1 ] || echo "not ")signed, but README-Windows.txt says otherwise"
    fail=1
  fi
done
exit $fail
