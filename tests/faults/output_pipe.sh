#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A station whose reader stops reading still obeys SIGTERM. Sixteen dongles
# that never confirm (only a signal ends their runs) write more JSON than a
# pipe holds while the reader pauses; then SIGTERM. The station must stop its
# workers and have every run recorded while the reader still pauses, and give
# the results and the summary once the reader reads again.
set -euo pipefail
cli=$1
exec 3</dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/q7-fault-pipe-XXXXXX")
station=
cleanup() {
  if [[ -n $station ]]; then
    # Read what it says and let it stop its workers, which record their runs; then it goes for sure.
    cat <&3 >/dev/null 2>&1 &
    kill -TERM "$station" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$station" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$station" 2>/dev/null
    wait "$station" 2>/dev/null
  fi
  # Workers left on their own still record their stopped runs for a moment.
  for _ in $(seq 25); do
    rm -rf "$work"
    sleep 0.2
    [[ -e $work ]] || break
  done
}
trap cleanup EXIT
export XDG_STATE_HOME=$work/state Q7_SIMULATED_TIME=virtual
dongles=$(printf 'complete=silent,%.0s' {1..16})
mkfifo "$work/out"
"$cli" station "--simulate=${dongles%,}" --reply-timeout 0 --json >"$work/out" 2>"$work/err" &
station=$!
exec 3<"$work/out"  # the reader, who reads nothing for now
sleep 3              # the workers stream their images and wait; the pipe fills
kill -TERM "$station"
records=0
deadline=$((SECONDS + 60))  # a bound on the wait, not on the station's speed
while ((SECONDS < deadline)); do
  records=$("$cli" history --json 2>/dev/null | grep -c '"start_utc"' || true)
  ((records >= 16)) && break
  sleep 0.2
done
echo "runs recorded while the reader paused: $records of 16"
if ((records < 16)); then
  echo "the station did not act on SIGTERM while its output was full"
  exit 1
fi
cat <&3 >"$work/read.txt"
code=0
wait "$station" || code=$?
station=
results=$(grep -c '"event":"result"' "$work/read.txt" || true)
summary=$(grep '"event":"summary"' "$work/read.txt" || true)
echo "station exit $code; results read: $results; summary: ${summary:0:160}"
echo "records lost: $((16 - records))"
((results == 16)) || { echo "results were dropped"; exit 1; }
grep -q '"records_lost":0' <<<"$summary" || { echo "no summary, or records lost"; exit 1; }
