#!/usr/bin/env bash
# clickhouse.sh start|stop DIR — a ClickHouse server on loopback (native protocol only) for
# the tests, with a password user; all its files under DIR.
set -euo pipefail
. "$(dirname "$0")/common.bash"
action=$1 dir=$2
user=quillo password=quillo-ch-secret


case $action in
start)
  mkdir -p "$dir/data" "$dir/tmp" "$dir/log"
  port=$(free_port)
  cat >"$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>4000000000</max_memory_usage></default></profiles>
  <users>
    <$user>
      <password>$password</password>
      <networks><ip>::/0</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </$user>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
    <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time>
  </interval></default></quotas>
</yandex>
XML
  cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger>
    <level>warning</level>
    <log>$dir/log/server.log</log>
    <errorlog>$dir/log/error.log</errorlog>
    <console>false</console>
  </logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>$port</tcp_port>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>268435456</mark_cache_size>
  <max_concurrent_queries>100</max_concurrent_queries>
</yandex>
XML
  nohup clickhouse-server --config-file="$dir/config.xml" --pid-file="$dir/clickhouse.pid" \
    >"$dir/log/stdout.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 300); do
    clickhouse-client --host 127.0.0.1 --port "$port" --user "$user" --password "$password" \
      -q 'SELECT 1' >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "QUILLO_CH_HOST=127.0.0.1"
  echo "QUILLO_CH_PORT=$port"
  echo "QUILLO_CH_USER=$user"
  echo "QUILLO_CH_PASSWORD=$password"
  ;;
stop)
  stop_pid "$dir/pid" TERM
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
