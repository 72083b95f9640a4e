#!/usr/bin/env bash
# sshpeers.sh start|stop DIR — SSH servers as users meet them, beside the main test sshd
# (whose user, password and client key they share; sshd.sh runs first):
#   dropbear                  dropbear with its own host key, password logins
#   OpenSSH as systems ship it, one sshd each, started at once:
#     kbd      passwords only through keyboard-interactive (PAM)
#     2fa      keyboard-interactive asking for the password, then a one-time code (PAM)
#     sftponly ForceCommand internal-sftp          notty   PermitTTY no
#     gesftp   gesftpserver as the SFTP subsystem  nosftp  no SFTP subsystem
#     badsftp  an SFTP subsystem whose program is missing
#     gitonly  a forced command that prints a refusal, for the shell and for SFTP alike
#     banner   a login Banner                      onesession MaxSessions 1
#     podman   the podman user's "docker" is podman (rootless, storage under DIR)
# Each prints QUILLO_TEST_<NAME>_PORT (its log is DIR/<name>.log); the podman one also its user.
set -euo pipefail
. "$(dirname "$0")/common.bash"
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
user=${QUILLO_TEST_SSH_USER:-quillotest}
pod_user=quillopod

# The PAM service of an sshd is the name it runs under: a link named for the service.
pam_service() {  # pam_service NAME LINES
  printf '%s\n' "$2" >"/etc/pam.d/$1"
  ln -sf /usr/sbin/sshd "$dir/$1"
}

sshd_config() {  # sshd_config NAME PORT EXTRA
  cat >"$dir/$1.conf" <<CONF
Port $2
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/$1.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $QUILLO_TEST_SSHD_DIR/authorized_keys
StrictModes no
AllowUsers $user
PrintMotd no
PrintLastLog no
UseDNS no
LogLevel VERBOSE
CONF
  case $3 in *Subsystem*) ;; *) echo "Subsystem sftp internal-sftp" >>"$dir/$1.conf" ;; esac
  # Later lines of the same keyword do not override earlier ones: the variant's go first.
  { printf '%s\n' "$3"; cat "$dir/$1.conf"; } >"$dir/$1.conf.new"
  mv "$dir/$1.conf.new" "$dir/$1.conf"
}

start_sshd() {  # start_sshd NAME BINARY EXTRA; prints the port once it listens
  local name=$1 bin=$2 extra=$3 port
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    sshd_config "$name" "$port" "$extra"
    : >"$dir/$name.log"
    nice -n "$((-$(nice)))" "$bin" -D -e -f "$dir/$name.conf" -E "$dir/$name.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/$name.pid"
    for _ in $(seq 1 100); do
      if grep -q "Server listening on 127.0.0.1 port $port" "$dir/$name.log"; then
        echo "QUILLO_TEST_$(echo "$name" | tr a-z A-Z)_PORT=$port"
        return 0
      fi
      kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null || break
      sleep 0.05
    done
    stop_pid "$dir/$name.pid" TERM
  done
  echo "sshpeers: $name did not start" >&2
  return 1
}

start_dropbear() {
  local port
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    dropbear -F -E -p "127.0.0.1:$port" -r "$dir/dropbear_ed25519" </dev/null >"$dir/dropbear.log" 2>&1 &
    echo $! >"$dir/dropbear.pid"
    for _ in $(seq 1 100); do
      if [ -n "$(ss -Htln "sport = :$port")" ]; then echo "QUILLO_TEST_DROPBEAR_PORT=$port"; return 0; fi
      kill -0 "$(cat "$dir/dropbear.pid")" 2>/dev/null || break
      sleep 0.05
    done
    stop_pid "$dir/dropbear.pid" TERM
  done
  echo "sshpeers: dropbear did not start" >&2
  return 1
}

# The podman user's "docker": rootless podman with this run's storage, no network set-up
# (this machine has no /dev/net/tun for slirp4netns), and the busybox test image.
setup_podman() {
  local pod=$dir/podman home run
  (
    flock 9
    getent passwd "$pod_user" >/dev/null || useradd -m -s /bin/bash "$pod_user"
    # Locked accounts may not log in at all: it gets the main test user's password.
    echo "$pod_user:$QUILLO_TEST_SSH_PASSWORD" | chpasswd
  ) 9>/tmp/.quillo-test-user.lock
  home=$(getent passwd "$pod_user" | cut -d: -f6)
  mkdir -p "$pod/bin" "$pod/storage"
  # Podman refuses a run root longer than 50 characters: it lives in a short folder of its
  # own, whatever the length of DIR.
  run=$(mktemp -d /tmp/qpod.XXXXXX)
  ln -sfn "$run" "$pod/run"
  printf '[containers]\nnetns="none"\n[engine]\ncgroup_manager="cgroupfs"\nevents_logger="file"\n' >"$pod/containers.conf"
  cat >"$pod/bin/docker" <<WRAP
#!/bin/sh
exec env XDG_RUNTIME_DIR=$run CONTAINERS_CONF=$pod/containers.conf podman --root $pod/storage --runroot $run/root "\$@"
WRAP
  chmod 755 "$pod/bin/docker"
  rm -rf "$pod/rootfs"
  make_rootfs "$pod/rootfs"
  chown -R "$pod_user" "$pod" "$run"
  tar -C "$pod/rootfs" -c . | runuser -u "$pod_user" -- env HOME="$home" "$pod/bin/docker" import - quillo-test/busybox:latest >/dev/null
}

stop_podman() {
  local pod=$dir/podman home
  [ -x "$pod/bin/docker" ] || return 0
  home=$(getent passwd "$pod_user" | cut -d: -f6)
  runuser -u "$pod_user" -- env HOME="$home" "$pod/bin/docker" rm -fa -t 0 >/dev/null 2>&1 || true
  # Rootless podman keeps its user namespace open in a pause process.
  stop_pid "$pod/run/libpod/tmp/pause.pid" TERM
  rm -rf "$(readlink "$pod/run")" "$pod/run"
}

case $action in
start)
  [ -n "${QUILLO_TEST_SSHD_DIR:-}" ] || { echo "sshpeers: the main sshd (sshd.sh) must start first" >&2; exit 1; }
  [ -f "$dir/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
  [ -f "$dir/dropbear_ed25519" ] || dropbearkey -t ed25519 -f "$dir/dropbear_ed25519" >/dev/null 2>&1
  pam_service quillo-sshd-kbd $'auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_unix.so'
  # The one-time code's secret; the code itself is never given, so the login never ends.
  printf 'JBSWY3DPEHPK3PXPJBSWY3DPEH\n" TOTP_AUTH\n' >"$dir/totp_secret"
  chmod 600 "$dir/totp_secret"
  pam_service quillo-sshd-2fa "auth required pam_unix.so
auth required pam_google_authenticator.so secret=$dir/totp_secret user=root
account required pam_unix.so
session required pam_unix.so"
  echo "Authorised use only. Quillo test banner." >"$dir/banner.txt"
  setup_podman &
  podman_job=$!
  kbd=$'UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes'
  pids=()
  start_dropbear >"$dir/out.dropbear" & pids+=($!)
  start_sshd kbd "$dir/quillo-sshd-kbd" "$kbd" >"$dir/out.kbd" & pids+=($!)
  start_sshd 2fa "$dir/quillo-sshd-2fa" "$kbd" >"$dir/out.2fa" & pids+=($!)
  start_sshd sftponly /usr/sbin/sshd "ForceCommand internal-sftp" >"$dir/out.sftponly" & pids+=($!)
  start_sshd notty /usr/sbin/sshd "PermitTTY no" >"$dir/out.notty" & pids+=($!)
  start_sshd gesftp /usr/sbin/sshd "Subsystem sftp /usr/libexec/gesftpserver" >"$dir/out.gesftp" & pids+=($!)
  start_sshd nosftp /usr/sbin/sshd "Subsystem nothing /bin/false" >"$dir/out.nosftp" & pids+=($!)
  start_sshd badsftp /usr/sbin/sshd "Subsystem sftp /usr/lib/quillo-missing/sftp-server" >"$dir/out.badsftp" & pids+=($!)
  start_sshd gitonly /usr/sbin/sshd "ForceCommand echo 'This account serves git only.'" >"$dir/out.gitonly" & pids+=($!)
  start_sshd banner /usr/sbin/sshd "Banner $dir/banner.txt" >"$dir/out.banner" & pids+=($!)
  start_sshd onesession /usr/sbin/sshd "MaxSessions 1" >"$dir/out.onesession" & pids+=($!)
  rc=0
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  wait "$podman_job" || { echo "sshpeers: podman set-up failed" >&2; rc=1; }
  # The podman user logs in as the main test user does; its PATH finds the wrapper.
  start_sshd podman /usr/sbin/sshd "AllowUsers $pod_user
SetEnv PATH=$dir/podman/bin:/usr/bin:/bin" >"$dir/out.podman" || rc=1
  cat "$dir"/out.*
  echo "QUILLO_TEST_PODMAN_USER=$pod_user"
  echo "QUILLO_TEST_SSHPEERS_DIR=$dir"
  echo "QUILLO_TEST_BANNER_TEXT_FILE=$dir/banner.txt"
  exit $rc
  ;;
stop)
  for pidfile in "$dir"/*.pid; do
    [ -e "$pidfile" ] || continue
    stop_pid "$pidfile" TERM
    rm -f "$pidfile"
  done
  stop_podman
  ;;
esac
