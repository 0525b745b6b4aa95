# SPDX-License-Identifier: MIT
# Sourced by the shared-history tests: a throwaway server of their own, removed on exit,
# and the checks they share. Each test exits 77 (skipped) without PostgreSQL's server.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
pg=$here/pg-throwaway
failed=0
work=""
cli=${cli:-}

fail() {
    echo "FAIL: $*"
    failed=1
}

cleanup() {
    [ -n "$work" ] || return 0
    [ -n "${listener_pid:-}" ] && kill "$listener_pid" 2>/dev/null && wait "$listener_pid" 2>/dev/null
    "$pg" stop "$work/pg" || true
    rm -rf "$work"
}

# Makes the test's folder (under the temporary folder, as q7-*, which scripts/check-tmp watches)
# and starts a server in WORK/pg; its env is sourced.
start_server() {
    local have=""
    for v in 15 16 17; do [ -x "/usr/lib/postgresql/$v/bin/initdb" ] && have=1; done
    if [ -z "$have" ] && [ -z "${Q7_PGBIN:-}" ]; then
        echo "PostgreSQL's server is not installed: skipped"
        exit 77
    fi
    command -v psql >/dev/null || { echo "psql is missing: skipped"; exit 77; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/q7-pgtest.XXXXXX")
    trap cleanup EXIT
    # The server runs as nobody under root: it must pass through this folder.
    chmod 0711 "$work"
    trap 'exit 130' INT TERM
    local t0=$EPOCHREALTIME
    "$pg" start "$work/pg" || { echo "FAIL: the throwaway server did not start"; exit 1; }
    echo "server started in $(ms_since "$t0") ms"
    # shellcheck source=/dev/null
    . "$work/pg/env"
}

ms_since() { # EPOCHREALTIME at the start
    local now=$EPOCHREALTIME
    echo $(((${now/./} - ${1/./}) / 1000))
}

# The password of a role, as the pgpass file holds it.
password_of() {
    awk -F: -v r="$1" '$4 == r { print $5; exit }' "$work/pg/pgpass"
}

# psql as a role over TLS (verify-full), quiet, unaligned: one value per line.
psql_as() { # CONNINFO SQL
    psql -X -q -At -v ON_ERROR_STOP=1 "$1" -c "$2"
}

# The command line as one station: a history of its own (WORK/st-NAME), simulated time.
cli_as() { # NAME ARGS...
    local name=$1
    shift
    XDG_STATE_HOME="$work/st-$name" Q7_SIMULATED_TIME=virtual "$cli" "$@"
}

# The station's local runs, one JSON object a line, into FILE.
local_runs() { # NAME FILE
    cli_as "$1" history --json >"$2" || fail "history --json of $1 exited $?"
}

# The server's runs as the quality role reads them, into FILE.
server_runs() { # FILE
    cli_as quality history --server --json --history-server "$Q7PG_QUALITY" >"$1" ||
        fail "history --server --json exited $?"
}

count_lines() { grep -c . "$1" || true; }

# The schema by server-init as the database's owner, then the GRANTs it prints, applied by the owner.
server_init() {
    local out
    out=$("$cli" history server-init --history-server "$Q7PG_OWNER" 2>&1) ||
        { fail "server-init exited $?: $out"; return 1; }
    # Each statement from its GRANT (or REVOKE) to its semicolon, however it is laid out.
    local grants
    grants=$(awk '{ l = tolower($0) } l ~ /^[[:space:]]*(grant|revoke)[[:space:]]/ { on = 1 }
                  on { print } on && /;[[:space:]]*$/ { on = 0 }' <<<"$out")
    [ -n "$grants" ] || { fail "server-init printed no GRANT: $out"; return 1; }
    psql -X -q -v ON_ERROR_STOP=1 "$Q7PG_OWNER" <<<"$grants" || { fail "the owner could not apply: $grants"; return 1; }
}

# A station session of simulated dongles into the server; stdout (JSON) and stderr into WORK/LABEL.out, .err.
station() { # NAME LABEL ARGS...
    local name=$1 label=$2
    shift 2
    cli_as "$name" station --json --station "$name" "$@" >"$work/$label.out" 2>"$work/$label.err"
}

# The results a station's JSON gives: one "result" event per run.
results_of() { # LABEL
    grep -c '"event":"result"' "$work/$1.out" || true
}

finish() {
    [ $failed -eq 0 ] && echo "all checks passed"
    exit $failed
}
