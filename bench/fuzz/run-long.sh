#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long fuzz run: each target for 10 million runs or 15 minutes, whichever
# comes first, from the committed seeds into a corpus that it keeps and grows
# (<build>/corpus-long). Prints per target the runs, seconds, the fuzzer's
# coverage (cov: edges, ft: features) and the findings. With COVERAGE=1 it
# then builds the targets for source coverage (<build>-cov) and prints
# llvm-cov's line and branch figures for the code each one is aimed at.
#
# Usage: bench/fuzz/run-long.sh [target...]    (default: all five)
# Environment: RUNS (10000000), MAX_TIME (900 s), BUILD (build-fuzz), COVERAGE (0)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${RUNS:-10000000}
max_time=${MAX_TIME:-900}
build=${BUILD:-build-fuzz}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(report_descriptor event_line hidraw_read image_file download)

# Source file(s) each target is aimed at, for the llvm-cov figures.
declare -A aimed=(
  [report_descriptor]="device/hid/hidraw/ReportDescriptor.cpp"
  [event_line]="cli/Reporter.cpp"
  [hidraw_read]="device/hid/hidraw/HidrawPlatform.cpp device/hid/hidraw/HidrawNaming.cpp"
  [image_file]="protocol/Firmware.cpp"
  [download]="protocol/Downloader.cpp protocol/DownloadStep.cpp protocol/Version.cpp device/HidDevice.cpp"
)

configure() {  # build-dir extra-cxx-flags
  cmake -S . -B "$1" -DQ7_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DQ7_DPKG_BUILDFLAGS=Q7_DPKG_BUILDFLAGS-NOTFOUND \
    -DCMAKE_CXX_FLAGS="$2" -DCMAKE_EXE_LINKER_FLAGS="$2" >/dev/null
  cmake --build "$1" --target fuzz_targets -j "$(nproc)" >/dev/null
}
configure "$build" ""

findings="$build/findings-long"
mkdir -p "$findings"
summary=()
for name in "${targets[@]}"; do
  corpus="$build/corpus-long/$name"
  mkdir -p "$corpus"
  log="$build/fuzz-long-$name.log"
  before=$(ls "$findings" | grep -c "^$name-" || true)
  echo "== $name: up to $runs runs or $max_time s ($(date '+%H:%M:%S'))"
  rc=0
  "$build/tests/fuzz/fuzz_$name" -runs="$runs" -max_total_time="$max_time" -max_len=4096 -timeout=10 \
    -artifact_prefix="$findings/$name-" -print_final_stats=1 "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
  after=$(ls "$findings" | grep -c "^$name-" || true)
  # libFuzzer's closing lines: "Done N runs in S second(s)" and the last status line.
  done_line=$(grep -E '^Done [0-9]+ runs' "$log" | tail -1 || true)
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  secs=$(grep -oE 'Done [0-9]+ runs in [0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9A-Za-z]+' "$log" | tail -1)
  line="$name: $execs runs in ${secs} s, $cov, findings $((after - before)) (exit $rc)"
  [ -z "$done_line" ] && line="$line, stopped early: see $log"
  echo "$line"
  summary+=("$line")
done

if [ "${COVERAGE:-0}" = 1 ]; then
  cov_build="$build-cov"
  configure "$cov_build" "-fprofile-instr-generate -fcoverage-mapping"
  for name in "${targets[@]}"; do
    prof="$cov_build/profiles/$name"
    rm -rf "$prof" && mkdir -p "$prof"
    # Each corpus input once, no mutation; every run writes its profile.
    LLVM_PROFILE_FILE="$prof/%p.profraw" "$cov_build/tests/fuzz/fuzz_$name" -runs=0 \
      "$build/corpus-long/$name" "tests/fuzz/corpus/$name" >/dev/null 2>&1 || true
    llvm-profdata-14 merge -sparse "$prof"/*.profraw -o "$prof/merged.profdata"
    files=()
    for f in ${aimed[$name]}; do files+=("$PWD/$f"); done
    echo "== $name: source coverage of its corpus"
    llvm-cov-14 report "$cov_build/tests/fuzz/fuzz_$name" -instr-profile="$prof/merged.profdata" "${files[@]}" |
      awk 'NF >= 13 && $1 != "Filename" { printf "  %s: lines %d of %d (%s), branches %d of %d (%s)\n", $1, $8 - $9, $8, $10, $11 - $12, $11, $13 }' |
      sed "s|$PWD/||"
  done
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
