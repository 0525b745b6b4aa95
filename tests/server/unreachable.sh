#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A server that cannot be used: the wrong CA, a wrong password, and one that
# accepts the connection and never answers. For each, a station session beside
# it still gives every run its result, and its runs wait locally; `history sync`
# ends (within 60 s, or the test fails) with exit 1 and the reason in words;
# `station --require-server` refuses to start and touches no dongle.
# How long each took is printed, not judged.
#   unreachable.sh Q7_UPGRADE_CLI
set -u
cli=$1
here=$(dirname "$0")
. "$here/lib.sh"
start_server
server_init || finish

# A pgpass whose passwords are all wrong.
sed 's/:[^:]*$/:wrong-password-0123456789/' "$PGPASSFILE" >"$work/wrong-pgpass"
chmod 0600 "$work/wrong-pgpass"
"$here/silent-listener" "$work/silent-port" &
listener_pid=$!
for _ in $(seq 100); do
    [ -s "$work/silent-port" ] && break
    sleep 0.05
done
[ -s "$work/silent-port" ] || { fail "the silent listener did not start"; finish; }
silent=$(cat "$work/silent-port")
base="dbname=q7history user=q7station sslmode=verify-full"

# case | conninfo | pgpass | the words the reason must hold (an extended regular expression)
while IFS='|' read -r -u 3 what conninfo pgpass words; do
    echo "--- $what"
    t0=$EPOCHREALTIME
    PGPASSFILE=$pgpass timeout 60 env XDG_STATE_HOME="$work/st-$what" Q7_SIMULATED_TIME=virtual \
        "$cli" station --json --station "$what" --simulate=4 --history-server "$conninfo" \
        >"$work/$what.out" 2>"$work/$what.err"
    rc=$?
    echo "station session of 4: exit $rc, $(ms_since "$t0") ms"
    [ $rc = 0 ] || fail "$what: the station exited $rc: $(tail -3 "$work/$what.err")"
    [ "$(results_of "$what")" = 4 ] || fail "$what: the station gave $(results_of "$what") results, not 4"
    [ "$(grep -c '"result":"PASS"' "$work/$what.out")" -ge 4 ] || fail "$what: not every run passed"

    t0=$EPOCHREALTIME
    out=$(PGPASSFILE=$pgpass XDG_STATE_HOME="$work/st-$what" timeout 60 "$cli" history sync \
        --history-server "$conninfo" 2>"$work/$what.sync-err")
    rc=$?
    err=$(cat "$work/$what.sync-err")
    echo "history sync: exit $rc, $(ms_since "$t0") ms: $out / $err"
    [ $rc = 124 ] && fail "$what: history sync still ran after 60 s"
    [ $rc = 1 ] || fail "$what: history sync exited $rc, not 1"
    grep -q -i -E "$words" <<<"$err" || fail "$what: the reason '$err' does not say /$words/"
    grep -q -E '4 waiting' <<<"$out$err" || fail "$what: sync does not say that 4 runs wait: $out / $err"

    t0=$EPOCHREALTIME
    PGPASSFILE=$pgpass timeout 60 env XDG_STATE_HOME="$work/st-$what-required" Q7_SIMULATED_TIME=virtual \
        "$cli" station --json --station "$what" --simulate=2 --require-server --history-server "$conninfo" \
        >"$work/$what.req.out" 2>"$work/$what.req.err"
    rc=$?
    echo "station --require-server: exit $rc, $(ms_since "$t0") ms: $(tail -1 "$work/$what.req.err")"
    [ $rc = 124 ] && fail "$what: station --require-server still ran after 60 s"
    [ $rc != 0 ] || fail "$what: station --require-server started"
    grep -q '"event":"started"' "$work/$what.req.out" && fail "$what: station --require-server started a worker"
    grep -q -i -E "$words" "$work/$what.req.err" || fail "$what: --require-server does not say /$words/"
done 3<<EOF
wrong-ca|host=127.0.0.1 port=$PGPORT $base sslrootcert=$Q7PG_WRONG_CA|$PGPASSFILE|certificate verify failed
wrong-password|$Q7PG_STATION|$work/wrong-pgpass|password authentication failed
silent|host=127.0.0.1 port=$silent $base sslrootcert=$Q7PG_CA|$PGPASSFILE|time(d)? ?out
EOF
finish
