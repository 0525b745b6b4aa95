#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes a Wine prefix for the Windows tests, once: DIR is left alone when it
# already holds a finished prefix with the settings below.
# Usage: tests/wine/make-prefix.sh DIR
#
# Wine's HID bus reads hidraw only with SDL off; DisableInput keeps the mouse's
# input node from showing up as an HID device with 0-byte reports.
# Measured on the 2-core build machine: 12.5 s and 16 s for a fresh prefix (about 700 MB),
# 0.02 s when it is ready.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
mkdir -p "$1"
dir=$(cd "$1" && pwd)
stamp="$dir/.q7-prefix-ready"
log="$dir/.q7-make-prefix.log"

export WINEPREFIX="$dir" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# The winebus values as system.reg keeps them, read without starting Wine.
settings_ok() {
  [ -f "$dir/system.reg" ] || return 1
  awk '
    /^\[/ { in_key = ($0 ~ /^\[System\\\\CurrentControlSet\\\\Services\\\\winebus\]/) }
    in_key && $0 == "\"Enable SDL\"=dword:00000000" { sdl = 1 }
    in_key && $0 == "\"DisableInput\"=dword:00000001" { input = 1 }
    END { exit !(sdl && input) }
  ' "$dir/system.reg"
}

if [ -f "$stamp" ] && settings_ok; then
  echo "$dir: ready"
  exit 0
fi
rm -f "$stamp"

start=$SECONDS
key='HKLM\System\CurrentControlSet\Services\winebus'
# Wine's output goes to a file: its services inherit it and would hold a pipe open.
{
  wine wineboot -i
  wine reg add "$key" /v "Enable SDL" /t REG_DWORD /d 0 /f
  wine reg add "$key" /v DisableInput /t REG_DWORD /d 1 /f
} </dev/null >"$log" 2>&1 || {
  echo "$dir: wine failed, see $log" >&2
  exit 1
}
# The registry reaches system.reg when the wineserver exits.
wineserver -w
if ! settings_ok; then
  echo "$dir: the winebus settings did not reach system.reg, see $log" >&2
  exit 1
fi
touch "$stamp"
echo "$dir: made in $((SECONDS - start)) s"
