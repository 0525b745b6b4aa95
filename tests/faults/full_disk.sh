#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A full disk loses no record. On a small tmpfs of its own (a mount namespace,
# so nothing else sees it), a history in use is left with about 40 KB free:
# too little for the database's attempt (a 32 KB -shm and the WAL), which
# takes the last bytes before the spool is tried. A station of 8 dongles then
# runs; once there is room again, every one of its runs must be in the history.
set -euo pipefail
cli=$1
if [[ $(id -u) != 0 ]] || ! command -v unshare >/dev/null || ! command -v fallocate >/dev/null; then
  echo "skipped: needs root, unshare and fallocate"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/q7-fault-disk-XXXXXX")
trap 'rm -rf "$work"' EXIT
unshare -m bash -s "$cli" "$work" <<'INSIDE'
set -euo pipefail
cli=$1 work=$2
mount --make-rprivate / 2>/dev/null || true
mount -t tmpfs -o size=1m q7-fault "$work"
export XDG_STATE_HOME=$work/state Q7_SIMULATED_TIME=virtual
"$cli" station --simulate=2 --json >/dev/null
free_kb=$(df -k --output=avail "$work" | tail -1)
fallocate -l "$((free_kb - 40))k" "$work/filler"
echo "free before the station: $(df -k --output=avail "$work" | tail -1) KB"
code=0
out=$("$cli" station --simulate=8 --json 2>/dev/null) || code=$?
summary=$(grep '"event":"summary"' <<<"$out" || true)
echo "station exit $code; summary: ${summary:0:200}"
mount -o remount,size=8m "$work"
runs=$("$cli" history --json | grep -c '"start_utc"' || true)
lost=$((10 - runs))
echo "runs in the history: $runs of 10; records lost: $lost"
grep -q '"records_lost":0' <<<"$summary" || { echo "the summary counts lost records"; exit 1; }
[[ $code == 0 ]] || { echo "the station's exit code is $code, not 0"; exit 1; }
[[ $lost == 0 ]]
INSIDE
