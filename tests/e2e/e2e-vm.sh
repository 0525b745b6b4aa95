#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CTest fixture: one boot of the e2e guest runs every scenario; the e2e_* tests
# then judge each one from OUT with e2e-check.
#   e2e-vm.sh SOURCE_DIR BUILD_DIR OUT SCENARIO...
set -uo pipefail
src="$1" build="$2" out="$3"
shift 3
# Results of an earlier run must never be judged as this run's.
rm -rf "$out"
mkdir -p "$out"
"$src/tests/e2e/run-vm.sh" --out "$out" --timeout 600 --udev-rules "$src/res/70-q7-dongle.rules" -- \
  "$src/tests/e2e/scenarios.sh" --build "$build" --src "$src" --out "$out" "$@"
rc=$?
if [ $rc -eq 77 ]; then
  echo "Debian's kernel package cannot be had, so the kernel-level tests cannot run" >"$out/SKIPPED"
  echo "SKIP: $(cat "$out/SKIPPED")"
fi
exit $rc
