#!/usr/bin/env bash
# mariadb.sh start|stop DIR — a MariaDB 10.11 server on loopback for the tests, all its files
# under DIR (owned by the mysql user, which the server runs as).
set -euo pipefail
. "$(dirname "$0")/common.bash"
action=$1 dir=$2
password=quillo-my-secret


case $action in
start)
  mkdir -p "$dir/data" "$dir/run"
  chown -R mysql:mysql "$dir"
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" \
    --auth-root-authentication-method=socket >"$dir/install.log" 2>&1
  port=$(free_port)
  nohup mariadbd --no-defaults --user=mysql --datadir="$dir/data" --bind-address=127.0.0.1 \
    --port="$port" --socket="$dir/run/mysqld.sock" --pid-file="$dir/run/mysqld.pid" \
    --log-error="$dir/run/error.log" --max-connections=200 --skip-name-resolve \
    >/dev/null 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 300); do
    mariadb --no-defaults -S "$dir/run/mysqld.sock" -u root -e 'SELECT 1' >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb --no-defaults -S "$dir/run/mysqld.sock" -u root <<SQL
CREATE USER 'quillo'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'quillo'@'127.0.0.1';
CREATE DATABASE quillo;
FLUSH PRIVILEGES;
SQL
  echo "QUILLO_MYSQL_HOST=127.0.0.1"
  echo "QUILLO_MYSQL_PORT=$port"
  echo "QUILLO_MYSQL_USER=quillo"
  echo "QUILLO_MYSQL_PASSWORD=$password"
  echo "QUILLO_MYSQL_DATABASE=quillo"
  ;;
stop)
  stop_pid "$dir/pid" TERM
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
