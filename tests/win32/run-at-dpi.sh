#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program that makes windows at another DPI: in a throwaway
# copy of the Wine prefix whose HKCU\Control Panel\Desktop LogPixels says DPI
# (the shared prefix is never written), under tests/win32/run-under-xvfb.sh.
# The program is told the DPI in Q7_EXPECT_DPI, to check that it got it.
# Usage: tests/win32/run-at-dpi.sh DPI PROGRAM.exe [ARGS...]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dpi="$1"
shift
base="${Q7_WINEPREFIX:-${WINEPREFIX:-$HOME/.wine}}"
if [ ! -f "$base/system.reg" ]; then
  echo "run-at-dpi.sh: no Wine prefix at $base" >&2
  exit 1
fi
copy="$(mktemp -d "${TMPDIR:-/tmp}/q7-dpi-$dpi.XXXXXX")"
cleanup() {
  WINEPREFIX="$copy" wineserver -k 2>/dev/null
  WINEPREFIX="$copy" wineserver -w 2>/dev/null
  rm -rf "$copy"
}
trap cleanup EXIT
cp -a "$base/." "$copy/" || exit 1
unset Q7_WINEPREFIX
export WINEPREFIX="$copy" Q7_EXPECT_DPI="$dpi"
WINEDEBUG=-all wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 || {
  echo "run-at-dpi.sh: cannot set LogPixels" >&2
  exit 1
}
wineserver -w
"$here/run-under-xvfb.sh" "$@"
