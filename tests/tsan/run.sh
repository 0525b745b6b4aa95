#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ThreadSanitizer over the Qt-free tests: builds test_device, test_protocol, test_os,
# test_cli, test_history, test_window and the programs test_os and test_cli start in a tree
# of their own (-DQ7_TSAN=ON), runs them through ctest and fails on any report,
# of a test or of a program it started, and prints it.
# Usage: tests/tsan/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-tsan}

# The hardening block is switched off (its cached program path set to not
# found): Debian's fortify wrappers would step around the sanitizer's interceptors.
cmake -S . -B "$build" -DQ7_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQ7_DPKG_BUILDFLAGS=Q7_DPKG_BUILDFLAGS-NOTFOUND >/dev/null
cmake --build "$build" --target test_device test_protocol test_os os_child test_cli test_history test_window q7-upgrade-cli \
  -j "$(nproc)"

# Every process writes its reports to a file of its own: a worker or a CLI run
# whose exit code no test looks at still counts.
logs="$PWD/$build/tsan-logs"
rm -rf "$logs" && mkdir -p "$logs"
export TSAN_OPTIONS="log_path=$logs/report second_deadlock_stack=1 suppressions=$PWD/tests/tsan/suppressions.txt"

status=0
for area in device protocol os cli history window; do
  ctest --test-dir "$build/tests/$area" -j "$(nproc)" --output-on-failure || status=1
done
if compgen -G "$logs/report.*" >/dev/null; then
  echo "ThreadSanitizer reports ($logs):" >&2
  cat "$logs"/report.* >&2
  status=1
fi
exit $status
