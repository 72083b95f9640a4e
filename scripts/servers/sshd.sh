#!/usr/bin/env bash
# OpenSSH sshd on loopback for the SSH tests.
#
#   sshd.sh start DIR          main server; prints NAME=value lines for the tests
#   sshd.sh stop DIR           stops the main server, any extra instances and the agent
#   sshd.sh instance-start DIR NAME KEYSET [PORT]
#                              an extra sshd (own pid, own config) with host-key set
#                              "main" or "alt"; prints its port. Used by the host-key
#                              change test, which must not restart the shared server.
#   sshd.sh instance-stop DIR NAME
#
# Everything lives under DIR. The test user is shared by every run on the machine, so its
# password is made once and kept (root-only) in its home; each run authorises its own keys
# through a per-run AuthorizedKeysFile.
set -euo pipefail

user=quillotest
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)

free_port() {  # a port nobody listens on now; sshd may still lose a race, so callers retry
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! ss -Htln "sport = :$p" | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

ensure_user() {
  (
    flock 9
    if ! getent passwd "$user" >/dev/null; then
      useradd -m -s /bin/bash "$user"
    fi
    local home pwfile
    home=$(getent passwd "$user" | cut -d: -f6)
    pwfile="$home/.quillo-test-password"
    if [ ! -s "$pwfile" ]; then
      (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$pwfile")
      chown root:root "$pwfile"
    fi
    echo "$user:$(cat "$pwfile")" | chpasswd
    # The test engine's socket belongs to the docker group.
    if getent group docker >/dev/null && ! id -nG "$user" | grep -qw docker; then
      usermod -aG docker "$user"
    fi
  ) 9>/tmp/.quillo-test-user.lock
}

password() {
  cat "$(getent passwd "$user" | cut -d: -f6)/.quillo-test-password"
}

make_keys() {
  [ -f "$dir/host/main_ed25519" ] && return 0
  mkdir -p "$dir/host"
  for set in main alt; do
    ssh-keygen -q -t ed25519 -N '' -C "$set" -f "$dir/host/${set}_ed25519"
    ssh-keygen -q -t ecdsa -b 256 -N '' -C "$set" -f "$dir/host/${set}_ecdsa"
  done
  ssh-keygen -q -t ed25519 -N '' -C client -f "$dir/client_key"
  # No spaces: the env file is sourced by the test script.
  echo -n "quillo-test-passphrase" >"$dir/client_key_passphrase"
  ssh-keygen -q -t ed25519 -N "$(cat "$dir/client_key_passphrase")" -C client-enc -f "$dir/client_key_enc"
  ssh-keygen -q -t ed25519 -N '' -C agent -f "$dir/agent_key"
  cat "$dir/client_key.pub" "$dir/client_key_enc.pub" "$dir/agent_key.pub" >"$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"
}

write_config() {  # write_config NAME KEYSET PORT
  local name=$1 set=$2 port=$3
  cat >"$dir/$name.conf" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host/${set}_ed25519
HostKey $dir/host/${set}_ecdsa
PidFile $dir/$name.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
AllowTcpForwarding yes
AllowAgentForwarding yes
GatewayPorts no
PermitRootLogin no
AllowUsers $user
MaxSessions 64
MaxStartups 64:30:128
PrintMotd no
PrintLastLog no
UseDNS no
LogLevel DEBUG1
Subsystem sftp internal-sftp
EOF
  # The container tests' engine, and Debian's docker client (/usr/bin) before any other.
  if [ -n "${QUILLO_TEST_DOCKER_HOST:-}" ]; then
    echo "SetEnv DOCKER_HOST=$QUILLO_TEST_DOCKER_HOST PATH=/usr/bin:/bin" >>"$dir/$name.conf"
  fi
}

start_instance() {  # start_instance NAME KEYSET [PORT]; prints the port
  local name=$1 set=$2 want=${3:-} port
  mkdir -p /run/sshd
  chmod 755 /run/sshd
  for _ in $(seq 1 20); do
    port=${want:-$(free_port)}
    write_config "$name" "$set" "$port"
    : >"$dir/$name.log"
    # A test that starts a server of its own runs at the tests' low priority (see
    # scripts/test.sh); the server runs at the normal one, as the other servers do.
    nice -n "$((-$(nice)))" /usr/sbin/sshd -D -e -f "$dir/$name.conf" -E "$dir/$name.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/$name.pid"
    for _ in $(seq 1 100); do
      if grep -q "Server listening on 127.0.0.1 port $port" "$dir/$name.log"; then
        echo "$port"
        return 0
      fi
      kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null || break
      sleep 0.05
    done
    stop_instance "$name"
    [ -n "$want" ] && sleep 0.2  # a fixed port may still be held for a moment
  done
  echo "sshd: could not start $name" >&2
  return 1
}

stop_instance() {
  local pidfile="$dir/$1.pid" pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  rm -f "$pidfile"
}

case $action in
  start)
    ensure_user
    make_keys
    port=$(start_instance main main)
    eval "$(ssh-agent -s -a "$dir/agent.sock" 2>/dev/null)" >/dev/null
    echo "$SSH_AGENT_PID" >"$dir/agent.pid"
    SSH_AUTH_SOCK="$dir/agent.sock" ssh-add -q "$dir/agent_key" 2>/dev/null
    echo "QUILLO_TEST_SSH_HOST=127.0.0.1"
    echo "QUILLO_TEST_SSH_PORT=$port"
    echo "QUILLO_TEST_SSH_USER=$user"
    echo "QUILLO_TEST_SSH_PASSWORD=$(password)"
    echo "QUILLO_TEST_SSH_KEY=$dir/client_key"
    echo "QUILLO_TEST_SSH_KEY_ENC=$dir/client_key_enc"
    echo "QUILLO_TEST_SSH_KEY_PASSPHRASE=$(cat "$dir/client_key_passphrase")"
    echo "QUILLO_TEST_SSH_AGENT_SOCK=$dir/agent.sock"
    echo "QUILLO_TEST_SSH_HOST_KEYS=$dir/host"
    echo "QUILLO_TEST_SSH_LOG=$dir/main.log"
    echo "QUILLO_TEST_SSHD_SCRIPT=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
    echo "QUILLO_TEST_SSHD_DIR=$dir"
    ;;
  stop)
    for pidfile in "$dir"/*.pid; do
      [ -e "$pidfile" ] || continue
      name=$(basename "$pidfile" .pid)
      [ "$name" = agent ] && continue
      stop_instance "$name"
    done
    if [ -f "$dir/agent.pid" ]; then
      kill "$(cat "$dir/agent.pid")" 2>/dev/null || true
      rm -f "$dir/agent.pid"
    fi
    ;;
  instance-start)
    start_instance "$3" "$4" "${5:-}"
    ;;
  instance-stop)
    stop_instance "$3"
    ;;
  *)
    echo "usage: $0 start|stop|instance-start|instance-stop DIR …" >&2
    exit 2
    ;;
esac
