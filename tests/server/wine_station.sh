#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Linux station and a Windows station (the cross-built program under Wine)
# write at once into one server over TLS: each run of both is there exactly
# once, under its station, and the report by station shows both.
#   wine_station.sh Q7_UPGRADE_CLI WINDOWS_BUILD_DIR
set -u
cli=$1
exe=$2/cli/q7-upgrade-cli.exe
. "$(dirname "$0")/lib.sh"
if [ ! -f "$exe" ] || ! command -v wine >/dev/null; then
    echo "no Windows build ($exe) or no Wine: skipped"
    exit 77
fi
start_server
server_init || finish
export WINEPREFIX=${Q7_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/q7-upgrade/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || "$(dirname "$0")/../wine/make-prefix.sh" "$WINEPREFIX" >/dev/null

# The Windows program reads the same files through Wine's Z: drive.
winpath() { echo "Z:$1"; }
win_conninfo="host=127.0.0.1 port=$PGPORT dbname=q7history user=q7station sslrootcert=$(winpath "$Q7PG_CA")"
win_station=wine-$$
# The Windows program keeps its history in the test's folder, not in the prefix that other tests
# share (and the end-to-end suite copies): Wine sets LOCALAPPDATA itself, so a batch file sets it.
mkdir -p "$work/wine-state"
printf '@echo off\r\nset LOCALAPPDATA=%s\r\n"%s" %%*\r\nexit /b %%errorlevel%%\r\n' \
    "$(winpath "$work/wine-state" | tr / '\\')" "$(winpath "$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")")" \
    >"$work/cli.bat"
# Files, not pipes: Wine's service processes would keep a pipe open long after the program.
win() { # LABEL ARGS...
    local label=$1
    shift
    PGPASSFILE=$(winpath "${win_pgpass:-$PGPASSFILE}") Q7_SIMULATED_TIME=virtual \
        wine cmd /c "$(winpath "$work/cli.bat")" "$@" >"$work/$label.out" 2>"$work/$label.err"
}

t0=$EPOCHREALTIME
station line-L L --simulate=16 --history-server "$Q7PG_STATION" &
linux=$!
win W station --json --station "$win_station" --simulate=16 --history-server "$win_conninfo"
w=$?
wait $linux || fail "the Linux station exited $?: $(tail -3 "$work/L.err")"
[ $w = 0 ] || fail "the Windows station exited $w: $(tail -3 "$work/W.err")"
echo "both stations took $(ms_since "$t0") ms"
for s in L W; do
    [ "$(results_of $s)" = 16 ] || fail "station $s gave $(results_of $s) results, not 16"
done

# Whatever the stations' own syncs left goes now; then nothing waits on either side.
out=$(cli_as line-L history sync --history-server "$Q7PG_STATION" 2>&1) || fail "the Linux sync exited $?: $out"
win Wsync history sync --history-server "$win_conninfo" || fail "the Windows sync exited $?: $(cat "$work/Wsync.err")"
grep -q -E '^sent [0-9]+, 0 waiting' "$work/Wsync.out" || fail "the Windows sync said: $(cat "$work/Wsync.out")"

server_runs "$work/server.jsonl"
local_runs line-L "$work/L.jsonl"
# The Windows history holds this test's runs only; its station's are this session's.
win Wlocal history --json || fail "the Windows history --json exited $?"
grep -F "\"station\":\"$win_station\"" "$work/Wlocal.out" >"$work/W.jsonl"
for s in L W; do
    [ "$(count_lines "$work/$s.jsonl")" = 16 ] || fail "station $s has $(count_lines "$work/$s.jsonl") local runs, not 16"
done
"$(dirname "$0")/check-runs" "$work/server.jsonl" "$work/L.jsonl" "$work/W.jsonl" || fail "the server's runs"

report=$(cli_as quality history report --by station --server --history-server "$Q7PG_QUALITY" --csv 2>&1) ||
    fail "report --by station --server exited $?: $report"
for s in line-L "$win_station"; do
    grep -q -E "^\"?$s\"?,(.*,)?16(,|$)" <<<"$report" || fail "the report has no $s with 16 runs: $report"
done
echo "$report"

# Servers the Windows program cannot use: each a clear reason and exit 1, within the deadline; the password never shown.
"$here/silent-listener" "$work/silent-port" &
listener_pid=$!
for _ in $(seq 100); do [ -s "$work/silent-port" ] && break; sleep 0.1; done
[ -s "$work/silent-port" ] || { fail "the silent listener did not start"; finish; }
ca=$(winpath "$Q7PG_CA")
wrong_ca=$(winpath "$Q7PG_WRONG_CA")
while IFS='|' read -r what conninfo words; do
    t0=$EPOCHREALTIME
    win "bad-$what" history sync --history-server "$conninfo"
    rc=$?
    echo "$what: exit $rc in $(ms_since "$t0") ms: $(cat "$work/bad-$what.err")"
    [ $rc = 1 ] || fail "$what: history sync exited $rc, not 1"
    grep -q -E "$words" "$work/bad-$what.err" || fail "$what: the reason does not say /$words/"
done <<END
wrong-ca|${win_conninfo/"$ca"/"$wrong_ca"}|certificate verify failed
silent|host=127.0.0.1 port=$(cat "$work/silent-port") dbname=q7history user=q7station connect_timeout=3|timed out
END
sed 's/:[^:]*$/:wrong-password-0123456789/' "$PGPASSFILE" >"$work/wrong-pgpass"
chmod 0600 "$work/wrong-pgpass"
win_pgpass=$work/wrong-pgpass win bad-password history sync --history-server "$win_conninfo"
rc=$?
echo "wrong password: exit $rc: $(cat "$work/bad-password.err")"
[ $rc = 1 ] || fail "wrong password: history sync exited $rc, not 1"
grep -q "password authentication failed" "$work/bad-password.err" || fail "wrong password: the reason does not say so"

for p in $(awk -F: '{ print $5 }' "$PGPASSFILE"); do
    grep -q -F -- "$p" "$work"/*.out "$work"/*.err && fail "a password shows in the Windows program's output"
done
finish
