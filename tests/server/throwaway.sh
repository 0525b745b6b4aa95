#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The throwaway server the shared-history tests stand on: each role logs in over
# TLS with the CA's verify-full (by address and by name), a wrong CA and a plain
# connection are refused, the station role cannot create tables, the passwords
# are only in the 0600 pgpass file, restart keeps the port, and stop leaves no
# postmaster and may be repeated.
set -u
. "$(dirname "$0")/lib.sh"
start_server
dir=$work/pg

for role in owner station quality; do
    var=Q7PG_${role^^}
    got=$(psql_as "${!var}" "SELECT current_user || ' ' || ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()" 2>&1)
    [ "$got" = "q7$role true" ] || fail "q7$role over verify-full: '$got', not 'q7$role true'"
done
got=$(psql_as "host=localhost port=$PGPORT dbname=q7history user=q7station sslmode=verify-full sslrootcert=$Q7PG_CA" "SELECT 1" 2>&1)
[ "$got" = 1 ] || fail "by the name localhost: '$got'"

# What must be refused, and the words that say why.
while IFS='|' read -r what conninfo want; do
    got=$(psql_as "$conninfo" "SELECT 1" 2>&1) && fail "$what: connected"
    grep -q -- "$want" <<<"$got" || fail "$what: '$got' does not say '$want'"
done <<EOF
the wrong CA|host=127.0.0.1 port=$PGPORT dbname=q7history user=q7station sslmode=verify-full sslrootcert=$Q7PG_WRONG_CA|certificate verify failed
no TLS|host=127.0.0.1 port=$PGPORT dbname=q7history user=q7station sslmode=disable|no encryption
the superuser over TCP|host=127.0.0.1 port=$PGPORT dbname=q7history user=postgres sslmode=verify-full sslrootcert=$Q7PG_CA|no pg_hba.conf entry
EOF

# Each login in the role server-init's GRANTs name, and in no other.
got=$(psql_as "$Q7PG_OWNER" "SELECT string_agg(m.rolname || '>' || r.rolname, ' ' ORDER BY m.rolname)
    FROM pg_auth_members a JOIN pg_roles r ON r.oid = a.roleid JOIN pg_roles m ON m.oid = a.member
    WHERE m.rolname LIKE 'q7%'" 2>&1)
[ "$got" = "q7quality>q7_quality q7station>q7_station" ] || fail "the logins' roles: '$got'"
got=$(psql_as "$Q7PG_STATION" "CREATE TABLE t (i int)" 2>&1) && fail "the station role created a table"
grep -q 'permission denied' <<<"$got" || fail "the station's CREATE TABLE: '$got'"
psql_as "$Q7PG_OWNER" "CREATE TABLE t (i int); DROP TABLE t" || fail "the owner cannot create a table"

[ "$(stat -c %a "$dir/pgpass")" = 600 ] || fail "pgpass is $(stat -c %a "$dir/pgpass"), not 600"
for role in q7owner q7station q7quality; do
    pw=$(password_of $role)
    [ ${#pw} -ge 16 ] || fail "no password for $role in pgpass"
    ! grep -q -F -- "$pw" "$dir/env" || fail "$role's password is in env"
done

port=$PGPORT
t0=$EPOCHREALTIME
"$pg" restart "$dir" || fail "restart failed"
echo "restart took $(ms_since "$t0") ms"
[ "$(cat "$dir/port")" = "$port" ] || fail "restart moved the port"
[ "$(psql_as "$Q7PG_QUALITY" "SELECT 1" 2>&1)" = 1 ] || fail "no connection after restart"

pid=$(head -1 "$dir/data/postmaster.pid")
t0=$EPOCHREALTIME
"$pg" stop "$dir" || fail "stop failed"
echo "stop took $(ms_since "$t0") ms"
state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
[ -z "$state" ] || [ "$state" = Z ] || fail "the postmaster $pid is still there (state $state)"
psql_as "$Q7PG_STATION" "SELECT 1" >/dev/null 2>&1 && fail "connected after stop"
"$pg" stop "$dir" || fail "a second stop failed"
finish
