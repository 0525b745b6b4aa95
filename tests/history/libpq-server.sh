#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A throwaway PostgreSQL server with TLS on 127.0.0.1 for the libpq client tests.
# Usage: libpq-server.sh start DIR | stop DIR
# start: a self-signed EC certificate for localhost and 127.0.0.1 (DIR/ca.crt),
# a second one nobody signed with (DIR/wrong-ca.crt), scram-sha-256 over
# hostssl only, database q7history owned by q7owner, whose password is in
# DIR/pgpass; DIR/env names them (PGHOST, PGPORT, Q7PG_CA, Q7PG_WRONG_CA,
# PGPASSFILE) for the tests, as tests/server/pg-throwaway will. Exits 77 when Debian's
# postgresql is not installed.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
bin=/usr/lib/postgresql/15/bin
# initdb and the server refuse to run as root.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

stop() {
  [ -f "$dir/data/postmaster.pid" ] || return 0
  local pid
  pid=$(head -n1 "$dir/data/postmaster.pid")
  as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || kill -KILL "$pid" 2>/dev/null || true
  # After the stop the postmaster can stay a zombie for a while: that counts as gone.
  for _ in $(seq 100); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo gone)
    [ "$state" = gone ] || [ "$state" = Z ] && return 0
    sleep 0.05
  done
  echo "libpq-server.sh: the server ($pid) did not stop" >&2
  return 1
}

case "$cmd" in
  start)
    if ! [ -x "$bin/initdb" ]; then
      echo "libpq-server.sh: no $bin/initdb (Debian's postgresql): skipped" >&2
      exit 77
    fi
    stop || true
    rm -rf "$dir"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    chmod 755 "$dir"
    for name in ca wrong-ca; do
      openssl req -x509 -new -nodes -days 2 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
        -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$dir/$name.key" -out "$dir/$name.crt" 2>/dev/null
    done
    rm -f "$dir/wrong-ca.key"
    password=$(openssl rand -hex 16)
    printf '%s\n' "$password" >"$dir/password"
    mkdir -p "$dir/data" "$dir/run"
    cp "$dir/ca.key" "$dir/server.key"
    cp "$dir/ca.crt" "$dir/server.crt"
    if [ "$(id -u)" -eq 0 ]; then chown nobody:nogroup "$dir/data" "$dir/run" "$dir/server.key" "$dir/password"; fi
    chmod 600 "$dir/server.key" "$dir/password"
    as_server "$bin/initdb" -D "$dir/data" -U q7owner --pwfile="$dir/password" \
      --auth-local=scram-sha-256 --auth-host=scram-sha-256 --no-sync >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    printf 'hostssl all all 127.0.0.1/32 scram-sha-256\n' >"$dir/data/pg_hba.conf"
    # A free port: the kernel's pick for a socket that is closed again at once.
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w -o \
      "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$dir/run -c fsync=off \
       -c ssl=on -c ssl_cert_file=$dir/server.crt -c ssl_key_file=$dir/server.key" start >/dev/null ||
      { cat "$dir/run/server.log" >&2; exit 1; }
    PGPASSWORD=$password "$bin/psql" -q -X -v ON_ERROR_STOP=1 \
      "host=127.0.0.1 port=$port user=q7owner dbname=postgres sslmode=verify-full sslrootcert=$dir/ca.crt" \
      -c 'CREATE DATABASE q7history OWNER q7owner' >/dev/null
    printf '127.0.0.1:%s:q7history:q7owner:%s\n' "$port" "$password" >"$dir/pgpass"
    chmod 600 "$dir/pgpass"
    cat >"$dir/env" <<ENV
PGHOST=127.0.0.1
PGPORT=$port
Q7PG_CA=$dir/ca.crt
Q7PG_WRONG_CA=$dir/wrong-ca.crt
PGPASSFILE=$dir/pgpass
ENV
    ;;
  stop)
    stop
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
