#!/usr/bin/env bash
# redis.sh start|stop DIR — a Redis 7 server on loopback for the tests: a password, an ACL
# user, and a TLS port with a test CA (a second, unrelated CA is made for the wrong-CA case).
set -euo pipefail
. "$(dirname "$0")/common.bash"
action=$1 dir=$2
password=quillo-redis-secret
user=quillo-acl user_password=quillo-acl-secret


make_ca() {  # make_ca NAME
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=quillo test $1" \
    -keyout "$dir/$1.key" -out "$dir/$1.crt" 2>/dev/null
}

case $action in
start)
  make_ca ca
  make_ca other-ca
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 30 -extfile "$dir/san.ext" -out "$dir/server.crt" 2>/dev/null
  port=$(free_port)
  tls_port=$(free_port "$port")
  cat >"$dir/redis.conf" <<CONF
bind 127.0.0.1
port $port
tls-port $tls_port
tls-cert-file $dir/server.crt
tls-key-file $dir/server.key
tls-ca-cert-file $dir/ca.crt
tls-auth-clients optional
requirepass $password
user $user on >$user_password ~* &* +@all
dir $dir
pidfile $dir/redis.pid
logfile $dir/redis.log
daemonize no
save ""
appendonly no
CONF
  nohup redis-server "$dir/redis.conf" >/dev/null 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 100); do
    redis-cli -h 127.0.0.1 -p "$port" -a "$password" --no-auth-warning ping 2>/dev/null | grep -q PONG && break
    sleep 0.1
  done
  echo "QUILLO_REDIS_HOST=127.0.0.1"
  echo "QUILLO_REDIS_PORT=$port"
  echo "QUILLO_REDIS_PASSWORD=$password"
  echo "QUILLO_REDIS_USER=$user"
  echo "QUILLO_REDIS_USER_PASSWORD=$user_password"
  echo "QUILLO_REDIS_TLS_PORT=$tls_port"
  echo "QUILLO_REDIS_CA=$dir/ca.crt"
  echo "QUILLO_REDIS_OTHER_CA=$dir/other-ca.crt"
  ;;
stop)
  stop_pid "$dir/pid" TERM
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
