# SPDX-License-Identifier: MIT
# Sourced by the shared-history tests: a throwaway server of their own, removed on exit,
# and the checks they share. Each test exits 77 (skipped) without PostgreSQL's server.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
pg=$here/pg-throwaway
failed=0
work=""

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

finish() {
    [ $failed -eq 0 ] && echo "all checks passed"
    exit $failed
}
