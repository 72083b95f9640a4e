#!/usr/bin/env bash
# docker.sh start|stop DIR — a Docker engine of its own for the container tests: Debian's
# dockerd with its data, exec state, pid file and socket under DIR, no iptables and no
# default bridge (user networks still work, from an address pool of their own, so bridges
# that another engine left on the machine cannot use up the pools); test images made with
# "docker import" from a busybox root file system (one more with bash copied in), and
# Debian's registry on a loopback port holding the busybox image, so a pull is a real pull.
set -euo pipefail
. "$(dirname "$0")/common.bash"
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
dockerd=/usr/sbin/dockerd
docker=/usr/bin/docker
image=quillo-test/busybox:latest
bash_image=quillo-test/bash:latest

case $action in
start)
  [ -x "$dockerd" ] || { echo "docker: $dockerd missing (package docker.io)" >&2; exit 1; }
  # dockerd runs a containerd of its own under --exec-root only when none listens at the system
  # socket; sharing the system's would mix the test engine's containers with the machine's.
  if [ -S /run/containerd/containerd.sock ]; then
    echo "docker: a system containerd runs (/run/containerd/containerd.sock): stop it (scripts/setup.sh does)" >&2
    exit 1
  fi
  mkdir -p "$dir/root" "$dir/exec" "$dir/bin"
  ln -sf "$docker" "$dir/bin/docker"
  sock="unix://$dir/docker.sock"
  group=()
  getent group docker >/dev/null && group=(--group docker)
  nohup "$dockerd" --data-root "$dir/root" --exec-root "$dir/exec" --pidfile "$dir/docker.pid" \
    -H "$sock" --iptables=false --ip6tables=false --bridge=none "${group[@]}" \
    --default-address-pool base=10.213.0.0/16,size=24 \
    >"$dir/dockerd.log" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  ok=
  for _ in $(seq 1 300); do
    if DOCKER_HOST=$sock "$docker" version --format '{{.Server.Version}}' >/dev/null 2>&1; then ok=1; break; fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ok" ] || { echo "docker: dockerd did not come up" >&2; tail -20 "$dir/dockerd.log" >&2; exit 1; }
  export DOCKER_HOST=$sock
  rm -rf "$dir/rootfs" "$dir/rootfs-bash"
  make_rootfs "$dir/rootfs"
  make_rootfs "$dir/rootfs-bash" bash
  tar -C "$dir/rootfs" -c . | "$docker" import -c 'CMD ["/bin/sh"]' - "$image" >/dev/null
  tar -C "$dir/rootfs-bash" -c . | "$docker" import -c 'CMD ["/bin/sh"]' - "$bash_image" >/dev/null

  port=$(free_port)
  mkdir -p "$dir/registry"
  cat >"$dir/registry.yml" <<YML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $dir/registry
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
YML
  nohup docker-registry serve "$dir/registry.yml" >"$dir/registry.log" 2>&1 </dev/null &
  echo $! >"$dir/registry.pid"
  ok=
  for _ in $(seq 1 100); do
    if curl -fsS "http://127.0.0.1:$port/v2/" >/dev/null 2>&1; then ok=1; break; fi
    kill -0 "$(cat "$dir/registry.pid")" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ok" ] || { echo "docker: the registry did not come up" >&2; tail -20 "$dir/registry.log" >&2; exit 1; }
  remote=127.0.0.1:$port/quillo/busybox:latest
  "$docker" tag "$image" "$remote"
  "$docker" push "$remote" >/dev/null
  "$docker" rmi "$remote" >/dev/null
  echo "DOCKER_HOST=$sock"
  echo "QUILLO_TEST_DOCKER_HOST=$sock"
  echo "QUILLO_TEST_DOCKER_BIN=$dir/bin"
  echo "QUILLO_TEST_DOCKER_IMAGE=$image"
  echo "QUILLO_TEST_DOCKER_BASH_IMAGE=$bash_image"
  echo "QUILLO_TEST_DOCKER_PULL_IMAGE=$remote"
  ;;
stop)
  stop_pid "$dir/registry.pid" TERM
  # A network's bridge outlives its engine: the containers and networks go first.
  if [ -S "$dir/docker.sock" ]; then
    export DOCKER_HOST="unix://$dir/docker.sock"
    ids=$("$docker" ps -aq 2>/dev/null || true)
    # shellcheck disable=SC2086  # one word per id
    [ -z "$ids" ] || "$docker" rm -f $ids >/dev/null 2>&1 || true
    "$docker" network prune -f >/dev/null 2>&1 || true
  fi
  stop_pid "$dir/pid" TERM
  rm -f "$dir/pid" "$dir/registry.pid"
  ;;
esac
