#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two stations of 16 simulated dongles each write at once into one server over
# TLS: after each station's sync, the server holds every run of both exactly
# once, as each station recorded it, and the report by station shows both;
# --operator, --lot, --image and --last pick the runs they should there.
# server-init's GRANTs leave the station role INSERT only and the quality role
# SELECT only, and a second server-init changes nothing.
#   two_stations.sh Q7_UPGRADE_CLI
set -u
cli=$1
. "$(dirname "$0")/lib.sh"
start_server
server_init || finish

# Least privilege, as the GRANTs leave it.
got=$(psql_as "$Q7PG_STATION" "SELECT count(*) FROM runs" 2>&1) && fail "the station role can read the runs"
grep -q 'permission denied' <<<"$got" || fail "the station's SELECT: '$got'"
got=$(psql_as "$Q7PG_QUALITY" "DELETE FROM runs" 2>&1) && fail "the quality role can delete runs"
grep -q 'permission denied' <<<"$got" || fail "the quality role's DELETE: '$got'"
[ "$(psql_as "$Q7PG_QUALITY" "SELECT count(*) FROM runs" 2>&1)" = 0 ] || fail "the quality role cannot read an empty runs"

t0=$EPOCHREALTIME
station line-A A --simulate=16 --history-server "$Q7PG_STATION" --operator Ann --lot L-A &
a=$!
station line-B B --simulate=16 --history-server "$Q7PG_STATION" --operator bob --lot L-B &
b=$!
wait $a || fail "station A exited $?: $(tail -3 "$work/A.err")"
wait $b || fail "station B exited $?: $(tail -3 "$work/B.err")"
echo "both stations took $(ms_since "$t0") ms"
for s in A B; do
    [ "$(results_of $s)" = 16 ] || fail "station $s gave $(results_of $s) results, not 16"
done

for s in A B; do
    out=$(cli_as line-$s history sync --history-server "$Q7PG_STATION" 2>&1) || fail "sync of $s exited $?: $out"
    grep -q -E '^sent [0-9]+, 0 waiting$' <<<"$out" || fail "sync of $s said '$out'"
    echo "sync of $s: $out"
done

for s in A B; do
    local_runs line-$s "$work/$s.jsonl"
    [ "$(count_lines "$work/$s.jsonl")" = 16 ] || fail "station $s has $(count_lines "$work/$s.jsonl") local runs, not 16"
    n=$(grep -c "\"station\":\"line-$s\"" "$work/$s.jsonl")
    [ "$n" = 16 ] || fail "$n of station $s's runs are marked line-$s"
done
server_runs "$work/server.jsonl"
"$(dirname "$0")/check-runs" "$work/server.jsonl" "$work/A.jsonl" "$work/B.jsonl" || fail "the server's runs"
# The same from the database itself, without the command line reading it.
# A run may also be there as the record written before it ended, never its own record twice.
got=$(psql_as "$Q7PG_QUALITY" "SELECT count(DISTINCT run_id) || ' ' || count(*) FILTER (WHERE final) || ' ' ||
    count(DISTINCT run_id) FILTER (WHERE final) FROM runs" 2>&1)
[ "$got" = "32 32 32" ] || fail "the runs table holds '$got' (runs, own records, runs with one), not '32 32 32'"

# The report across stations names both, 16 runs each.
report=$(cli_as quality history report --by station --server --history-server "$Q7PG_QUALITY" --csv 2>&1) ||
    fail "report --by station --server exited $?: $report"
for s in A B; do
    grep -q -E "^\"?line-$s\"?,(.*,)?16(,|$)" <<<"$report" || fail "the report has no line-$s with 16 runs: $report"
done

# The filters, in the server's SQL: each picks what the stations' own runs say it should.
filtered() { # ARGS...: the run_ids, one a line, in the order given
    cli_as quality history --server --json --history-server "$Q7PG_QUALITY" "$@" |
        python3 -c 'import json, sys; [print(json.loads(l)["run_id"]) for l in sys.stdin if l.strip()]'
}
ids_of() { # FILE [STATION]
    python3 -c 'import json, sys
for l in open(sys.argv[1]):
    r = json.loads(l)
    if len(sys.argv) < 3 or r["station"] == sys.argv[2]:
        print(r["run_id"])' "$@"
}
sha=$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["image_sha256"])' "$work/A.jsonl")
[ "$(filtered --operator ANN | sort)" = "$(ids_of "$work/A.jsonl" | sort)" ] || fail "--operator ANN is not line-A's runs"
[ "$(filtered --lot l-b | sort)" = "$(ids_of "$work/B.jsonl" | sort)" ] || fail "--lot l-b is not line-B's runs"
[ -z "$(filtered --operator An)" ] || fail "--operator An matched a part of a name"
[ "$(filtered --image "$(tr a-f A-F <<<"${sha:0:8}")" | wc -l)" = 32 ] || fail "--image by 8 hex digits of $sha"
[ -z "$(filtered --image "${sha:1:8}")" ] || fail "--image matched inside the hash"
[ -z "$(filtered --image 0001.9999)" ] || fail "--image 0001.9999 matched the built-in image"
[ "$(filtered --last 5)" = "$(ids_of "$work/server.jsonl" | tail -5)" ] || fail "--last 5 is not the 5 newest"
[ "$(filtered --last 3 --lot L-A)" = "$(ids_of "$work/server.jsonl" line-A | tail -3)" ] ||
    fail "--last 3 --lot L-A is not line-A's 3 newest"
report=$(cli_as quality history report --by station --server --history-server "$Q7PG_QUALITY" --csv --lot L-B 2>&1)
if ! grep -q line-B <<<"$report" || grep -q line-A <<<"$report"; then fail "report --lot L-B: $report"; fi

# A second server-init is a migration with nothing to do: the runs stay.
"$cli" history server-init --history-server "$Q7PG_OWNER" >/dev/null 2>&1 || fail "a second server-init exited $?"
got=$(psql_as "$Q7PG_QUALITY" "SELECT count(*) FROM run_results" 2>&1)
[ "$got" = 32 ] || fail "a second server-init lost runs: $got"
finish
