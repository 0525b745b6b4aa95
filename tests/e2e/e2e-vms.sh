#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CTest fixture of both guests at once: the Linux scenarios (e2e-vm.sh) and the
# Wine scenarios (e2e-wine-vm.sh) each boot a guest of one TCG vCPU. Side by
# side they keep both cores of a two-core machine busy; one after the other
# they leave one idle for the whole suite. Each one's console goes to its own
# log, shown whole once both have ended.
#   e2e-vms.sh SOURCE_DIR BUILD_DIR WINDOWS_BUILD_DIR LINUX_OUT WINE_OUT \
#              LINUX_SCENARIO... -- WINE_SCENARIO...
# Exit 0 when each passed or skipped (77) and not both skipped, 77 when both
# skipped, otherwise the first failure's code.
set -uo pipefail
src="$1" build="$2" winbuild="$3" linux_out="$4" wine_out="$5"
shift 5
linux=() wine=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do linux+=("$1"); shift; done
[ $# -gt 0 ] && shift
wine=("$@")

logs="$(mktemp -d "${TMPDIR:-/tmp}/q7-vms.XXXXXX")"
trap 'rm -rf "$logs"' EXIT
"$src/tests/e2e/e2e-vm.sh" "$src" "$build" "$linux_out" "${linux[@]}" >"$logs/linux" 2>&1 &
linux_pid=$!
"$src/tests/e2e/e2e-wine-vm.sh" "$src" "$build" "$winbuild" "$wine_out" "${wine[@]}" >"$logs/wine" 2>&1 &
wine_pid=$!
wait "$linux_pid"
linux_rc=$?
wait "$wine_pid"
wine_rc=$?

for part in linux wine; do
  echo "=== the $part guest ==="
  cat "$logs/$part"
done
echo "the Linux guest exited $linux_rc, the Wine guest $wine_rc"
for rc in "$linux_rc" "$wine_rc"; do
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || exit "$rc"
done
[ "$linux_rc" -eq 77 ] && [ "$wine_rc" -eq 77 ] && exit 77
exit 0
