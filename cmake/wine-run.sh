#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine for CTest (CMAKE_CROSSCOMPILING_EMULATOR).
# Usage: cmake/wine-run.sh PROGRAM.exe [ARGS...]
# The prefix is $Q7_WINEPREFIX when set (tests/wine/make-prefix.sh makes one),
# else $WINEPREFIX, else Wine's default.
#
# The program's output goes to files, which are printed once it has exited:
# Wine's service processes inherit the output of whichever wine process started
# them, and a pipe they inherit (CTest's) would stay open long after the test.
set -uo pipefail

if [ -n "${Q7_WINEPREFIX:-}" ]; then
  export WINEPREFIX="$Q7_WINEPREFIX"
fi
export WINEDEBUG=-all
# No Mono or Gecko install prompts should a prefix have to be made here.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

out=$(mktemp "${TMPDIR:-/tmp}/q7-wine-run.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/q7-wine-run.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
wine "$@" </dev/null >"$out" 2>"$err"
rc=$?
# A program that failed without a word never reached its main (every test
# program prints before its first test): Wine's own start failed, which it
# does now and then under load. Once more, and say so; a second such failure
# stands.
if [ $rc -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine-run: $1 exited $rc without any output; running it once more" >&2
  wine "$@" </dev/null >"$out" 2>"$err"
  rc=$?
fi
cat "$out"
# Debian's wine launcher warns on every run of a 64-bit-only install, and Wine
# says when it has updated a prefix: neither is the program's.
grep -v -e '^it looks like wine32 is missing' -e '^multiarch needs to be enabled' \
  -e '^execute "dpkg --add-architecture' -e '^apt-get install wine32' \
  -e '^wine: configuration in .* has been updated' "$err" >&2
exit $rc
