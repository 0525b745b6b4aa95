#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The database password never shows: not in any output of a station, an
# upgrade, a sync, the history or its report (local and the server's, traced
# with Q7_TRACE=1), not in the local history's files nor in the server's rows,
# and not in any `ps` line taken while a station runs. A conninfo that carries
# a password (key=value, URI, or through Q7_HISTORY_SERVER) is refused with
# exit 2, without echoing it; a wrong password's error does not show it either.
#   secrecy.sh Q7_UPGRADE_CLI
set -u
cli=$1
. "$(dirname "$0")/lib.sh"
start_server
server_init || finish
export Q7_TRACE=1

# Every output goes into WORK/out/, which is searched at the end.
mkdir "$work/out"
o=$work/out

# ps, every 50 ms, for as long as the station runs.
(while :; do
    ps -eww -o pid=,args= >>"$o/ps.txt"
    sleep 0.05
done) &
sampler=$!
station line-P P --simulate=16 --history-server "$Q7PG_STATION"
rc=$?
kill $sampler
wait $sampler 2>/dev/null
mv "$work/P.out" "$work/P.err" "$o/"
[ $rc = 0 ] || fail "the station exited $rc: $(tail -3 "$o/P.err")"
[ "$(grep -c '"event":"result"' "$o/P.out")" = 16 ] || fail "the station did not give 16 results"
grep -q -- ' station .*line-P' "$o/ps.txt" || fail "no ps line shows the station: the samples missed it"
grep -q -- ' upgrade ' "$o/ps.txt" || fail "no ps line shows a station's worker: the samples missed them"

cli_as P upgrade --simulate --json --station line-P --history-server "$Q7PG_STATION" >"$o/upgrade.out" 2>"$o/upgrade.err" ||
    fail "upgrade exited $?"
cli_as P history sync --history-server "$Q7PG_STATION" >"$o/sync.out" 2>"$o/sync.err" || fail "sync exited $?"
cli_as P history --json >"$o/local.jsonl" 2>"$o/local.err" || fail "history --json exited $?"
cli_as P history --csv >"$o/local.csv" 2>"$o/local-csv.err" || fail "history --csv exited $?"
server_runs "$o/server.jsonl"
[ "$(count_lines "$o/server.jsonl")" = 17 ] || fail "the server has $(count_lines "$o/server.jsonl") runs, not 17"
cli_as quality history report --by station --server --history-server "$Q7PG_QUALITY" --json \
    >"$o/report.json" 2>"$o/report.err" || fail "report --server exited $?"
# The server's rows as the owner sees them, every column as text.
psql -X -A -q "$Q7PG_OWNER" -c "SELECT * FROM runs" >"$o/rows.txt" 2>&1 || fail "the owner cannot read the runs"
[ "$(grep -c . "$o/rows.txt")" -ge 17 ] || fail "the server's rows were not read: $(head -3 "$o/rows.txt")"

# A wrong password: the error names the failure, not the password it tried.
sed 's/:[^:]*$/:not-the-password-7f3a9c1e5b/' "$PGPASSFILE" >"$work/wrong-pgpass"
chmod 0600 "$work/wrong-pgpass"
PGPASSFILE=$work/wrong-pgpass XDG_STATE_HOME="$work/st-P" "$cli" history sync --history-server "$Q7PG_STATION" \
    >"$o/wrong.out" 2>"$o/wrong.err"
[ $? = 1 ] || fail "sync with a wrong password did not exit 1"
grep -q 'password authentication failed' "$o/wrong.err" || fail "the wrong password's error: $(cat "$o/wrong.err")"
grep -q -F 'not-the-password-7f3a9c1e5b' "$o/wrong.out" "$o/wrong.err" && fail "the wrong password is shown"

# A password in the conninfo is refused before any connection, in each form and place.
station_pw=$(password_of q7station)
uri="postgresql://q7station:$station_pw@127.0.0.1:$PGPORT/q7history?sslmode=verify-full&sslrootcert=$Q7PG_CA"
n=0
while IFS='|' read -r -u 3 what env conninfo args; do
    n=$((n + 1))
    # shellcheck disable=SC2086 # the arguments are words
    env ${env:+"$env"} XDG_STATE_HOME="$work/st-refused" Q7_SIMULATED_TIME=virtual timeout 60 "$cli" $args \
        ${conninfo:+--history-server "$conninfo"} >"$o/refused-$n.out" 2>"$o/refused-$n.err"
    rc=$?
    [ $rc = 2 ] || fail "$what: exit $rc, not 2: $(cat "$o/refused-$n.err")"
    grep -q -i 'password' "$o/refused-$n.err" || fail "$what: the refusal does not say why: $(cat "$o/refused-$n.err")"
done 3<<EOF
key=value to upgrade||$Q7PG_STATION password=$station_pw|upgrade --simulate
a URI to upgrade||$uri|upgrade --simulate
key=value to station||$Q7PG_STATION password=$station_pw|station --simulate=2
key=value to sync||$Q7PG_STATION password=$station_pw|history sync
a URI to history --server||$uri|history --server --json
Q7_HISTORY_SERVER with a password|Q7_HISTORY_SERVER=$Q7PG_STATION password=$station_pw||upgrade --simulate
EOF
[ ! -e "$work/st-refused/q7-upgrade/history.sqlite3" ] ||
    [ "$(XDG_STATE_HOME="$work/st-refused" "$cli" history --json | grep -c .)" = 0 ] ||
    fail "a refused command recorded a run"

# Where no password may be: every output and sample above, and the local history's files.
leaks=0
for role in q7owner q7station q7quality; do
    pw=$(password_of $role)
    grep -q -F -- "$pw" "$PGPASSFILE" || fail "the search cannot find $role's password where it is"
    found=$(grep -r -l -a -F -- "$pw" "$o" "$work/st-P" "$work/st-quality" "$work/st-refused" 2>/dev/null)
    [ -z "$found" ] || { fail "$role's password is in: $found"; leaks=1; }
done
[ $leaks = 0 ] && echo "searched $(find "$o" "$work"/st-* -type f | wc -l) files, $(wc -l <"$o/ps.txt") ps lines"
finish
