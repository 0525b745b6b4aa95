#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets in their own tree and runs each one from the
# committed seeds for a bounded number of runs (a time cap each, about a
# minute in all). Any finding fails: its input is kept under <build>/findings.
# Usage: tests/fuzz/run-bounded.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-fuzz}

# The hardening block is switched off (its cached program path set to not
# found): Debian's fortify wrappers would step around the sanitizers' checks.
cmake -S . -B "$build" -DQ7_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DQ7_DPKG_BUILDFLAGS=Q7_DPKG_BUILDFLAGS-NOTFOUND >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

# target  runs  cap in seconds (the parsers do about 19,000 runs a second here,
# a full download on the virtual bus about 200)
targets=(
  "report_descriptor 500000 12"
  "event_line 200000 12"
  "hidraw_read 150000 12"
  "image_file 8000 12"
  "download 4000 15"
  "cabinet 100000 8"
  "metainfo 100000 8"
  "jcat 50000 8"
)

findings="$build/findings"
mkdir -p "$findings"
status=0
for t in "${targets[@]}"; do
  read -r name runs cap <<<"$t"
  corpus="$build/corpus-bounded/$name"
  rm -rf "$corpus" && mkdir -p "$corpus"  # a fresh start each time: the same work on every run
  log="$build/fuzz-$name.log"
  start=$(date +%s)
  if "$build/tests/fuzz/fuzz_$name" -runs="$runs" -max_total_time="$cap" -max_len=4096 -timeout=10 \
       -artifact_prefix="$findings/$name-" -print_final_stats=1 \
       "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    done_line=$(grep -E '^Done [0-9]+ runs' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    echo "fuzz $name: ${done_line#Done }, $cov, no finding ($(( $(date +%s) - start )) s)"
  else
    echo "fuzz $name: FINDING (see $log; input in $findings/)" >&2
    grep -E 'FUZZ_CHECK|ERROR|SUMMARY|runtime error' -A2 "$log" | head -20 >&2 || true
    status=1
  fi
done
exit $status
