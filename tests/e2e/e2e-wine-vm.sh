#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CTest fixture of the Wine scenarios: makes the Wine prefix on the host once
# (tests/wine/make-prefix.sh), packs it for the guest, boots the e2e guest once
# with room for Wine and runs every Wine scenario there; the e2e_wine_* tests
# then judge each one from OUT with e2e-check. Times go to OUT/timings.
#   e2e-wine-vm.sh SOURCE_DIR BUILD_DIR WINDOWS_BUILD_DIR OUT SCENARIO...
# Exit 77 (skip) when the Windows build, Wine or the kernel package is missing.
# Q7_E2E_WINEDEBUG sets WINEDEBUG in the guest (default -all), to see why Wine failed.
set -uo pipefail
src="$1" build="$2" winbuild="$3" out="$4"
shift 4
# Results of an earlier run must never be judged as this run's.
rm -rf "$out"
mkdir -p "$out"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
timing() { echo "$1 $2" >>"$out/timings"; }
skip() {
  echo "$*" >"$out/SKIPPED"
  echo "SKIP: $*"
  exit 77
}

if [ ! -f "$winbuild/tests/e2e/e2e-win-probe.exe" ] && [ ! -f "$winbuild/cli/q7-upgrade-cli.exe" ]; then
  skip "no Windows build in $winbuild (scripts/build-windows makes it; -DQ7_WINDOWS_BUILD_DIR names another)"
fi
command -v wine >/dev/null && command -v wineserver >/dev/null || skip "Wine is not installed"
winbuild="$(cd "$winbuild" && pwd -P)"

# The same prefix as scripts/build-windows --test, made once and reused.
prefix="${Q7_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/q7-upgrade/wine}"
t=$(now_ms)
"$src/tests/wine/make-prefix.sh" "$prefix" || { echo "e2e-wine-vm.sh: no Wine prefix" >&2; exit 1; }
timing host_make_prefix_ms $(($(now_ms) - t))
prefix="$(cd "$prefix" && pwd -P)"
t=$(now_ms)
"$src/tests/wine/pack-prefix.sh" "$prefix" "$out/prefix.tar" || { echo "e2e-wine-vm.sh: cannot pack the prefix" >&2; exit 1; }
timing host_pack_prefix_ms $(($(now_ms) - t))

t=$(now_ms)
# Wine's services and the program under test want more than the Linux scenarios' 1 GB.
"$src/tests/e2e/run-vm.sh" --out "$out" --timeout 900 --memory 3072 --udev-rules "$src/res/70-q7-dongle.rules" -- \
  "$src/tests/e2e/scenarios-wine.sh" --build "$build" --win-build "$winbuild" --src "$src" --out "$out" \
  --prefix-tar "$out/prefix.tar" --host-prefix "$prefix" --winedebug "${Q7_E2E_WINEDEBUG:--all}" "$@"
rc=$?
timing host_vm_total_ms $(($(now_ms) - t))
rm -f "$out/prefix.tar"
echo "timings (ms unless named _s):"
sed 's/^/  /' "$out/timings"
if [ $rc -eq 77 ]; then
  skip "Debian's kernel package cannot be had, so the kernel-level tests cannot run"
fi
exit $rc
