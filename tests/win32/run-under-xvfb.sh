#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program that makes windows: under an Xvfb of its own, in a
# Wine session started with that display. A wineserver left from a test
# without a display would keep its desktop without one, so it is ended first
# (CTest runs this test alone).
# Usage: tests/win32/run-under-xvfb.sh PROGRAM.exe [ARGS...]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ -n "${Q7_WINEPREFIX:-}" ]; then
  export WINEPREFIX="$Q7_WINEPREFIX"
fi
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
exec xvfb-run -a "$here/../../cmake/wine-run.sh" "$@"
