#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The server goes away in the middle of a station's session and comes back:
# every run still gets its result, the runs wait locally, and after `history
# sync` each is on the server exactly once. A station whose marks of what was
# sent are lost (its history as it was before the sync) sends again, and the
# server still holds each run once. The server is named by Q7_HISTORY_SERVER.
#   outage.sh Q7_UPGRADE_CLI
set -u
cli=$1
. "$(dirname "$0")/lib.sh"
start_server
server_init || finish
export Q7_HISTORY_SERVER=$Q7PG_STATION
dir=$work/pg

# Two at a time, so that the session is still running when the server stops.
station S first --simulate=24 --max-parallel 2 &
st=$!
n=0
for _ in $(seq 600); do
    n=$(cli_as S history --json 2>/dev/null | grep -c . || true)
    [ "$n" -ge 3 ] && break
    kill -0 $st 2>/dev/null || break
    sleep 0.05
done
t0=$EPOCHREALTIME
"$pg" stop "$dir" || fail "the server did not stop"
echo "server stopped after $n local runs, in $(ms_since "$t0") ms"
kill -0 $st 2>/dev/null || echo "note: the session had ended before the server stopped"
wait $st || fail "the station exited $? with the server gone: $(tail -3 "$work/first.err")"
[ "$(results_of first)" = 24 ] || fail "the station gave $(results_of first) results, not 24"

# A whole session while the server is away.
t0=$EPOCHREALTIME
station S second --simulate=8 || fail "the second station exited $?: $(tail -3 "$work/second.err")"
echo "a session of 8 with the server away took $(ms_since "$t0") ms"
[ "$(results_of second)" = 8 ] || fail "the second station gave $(results_of second) results, not 8"
out=$(XDG_STATE_HOME="$work/st-S" timeout 60 "$cli" history sync 2>&1; echo "exit=$?")
grep -q '^exit=1$' <<<"$out" || fail "sync with the server away: $out"
echo "sync with the server away: $out"

# The history as it stands now, with runs waiting: a station that lost its marks of what went.
cp -a "$work/st-S" "$work/st-S-copy"

"$pg" restart "$dir" || fail "the server did not start again"
out=$(cli_as S history sync 2>&1) || fail "sync after the restart exited $?: $out"
echo "sync after the restart: $out"
grep -q -E '^sent [1-9][0-9]*, 0 waiting$' <<<"$out" || fail "sync after the restart said '$out'"
out=$(cli_as S history sync 2>&1) || fail "a second sync exited $?: $out"
grep -q -E '^sent 0, 0 waiting$' <<<"$out" || fail "a second sync said '$out'"

# The same runs sent again: the server keeps each once.
out=$(cli_as S-copy history sync 2>&1) || fail "the copy's sync exited $?: $out"
echo "the copy's sync: $out"
grep -q -E '^sent [0-9]+, 0 waiting$' <<<"$out" || fail "the copy's sync said '$out'"

local_runs S "$work/S.jsonl"
[ "$(count_lines "$work/S.jsonl")" = 32 ] || fail "$(count_lines "$work/S.jsonl") local runs, not 32"
server_runs "$work/server.jsonl"
"$(dirname "$0")/check-runs" "$work/server.jsonl" "$work/S.jsonl" || fail "the server's runs"
# A run may also be there as the record written before it ended, never its own record twice.
got=$(psql_as "$Q7PG_QUALITY" "SELECT count(DISTINCT run_id) || ' ' || count(*) FILTER (WHERE final) || ' ' ||
    count(DISTINCT run_id) FILTER (WHERE final) FROM runs" 2>&1)
[ "$got" = "32 32 32" ] || fail "the runs table holds '$got' (runs, own records, runs with one), not '32 32 32'"
finish
