#!/usr/bin/env bash
# postgres.sh start|stop DIR — a PostgreSQL 15 server on loopback for the tests, all its
# files under DIR. initdb and pg_ctl refuse root, so they run as the postgres user.
set -euo pipefail
. "$(dirname "$0")/common.bash"
action=$1 dir=$2
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
password=quillo-pg-secret


case $action in
start)
  mkdir -p "$dir/sock"
  chown -R postgres "$dir"
  printf '%s\n' "$password" >"$dir/pwfile"
  chown postgres "$dir/pwfile"
  runuser -u postgres -- "$bin/initdb" -D "$dir/data" -U postgres -A scram-sha-256 \
    --pwfile="$dir/pwfile" >"$dir/initdb.log" 2>&1
  rm -f "$dir/pwfile"
  port=$(free_port)
  runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir/sock -c max_connections=100" start >&2
  echo "QUILLO_PG_HOST=127.0.0.1"
  echo "QUILLO_PG_PORT=$port"
  echo "QUILLO_PG_USER=postgres"
  echo "QUILLO_PG_PASSWORD=$password"
  echo "QUILLO_PG_DATABASE=postgres"
  ;;
stop)
  stop_pid "$dir/data/postmaster.pid" INT
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
