# Shared by the server scripts (sourced; servers.sh runs only the *.sh files).

# A free TCP port on loopback, not equal to $1.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Htln "sport = :$p")" ] && [ "$p" != "${1:-}" ] && { echo "$p"; return; }
  done
  return 1
}

# Stops the process whose pid is in file $1 (no file: nothing to do): signal $2, then up to
# 15 s for it to go, then SIGKILL.
stop_pid() {
  local pidfile=$1 sig=$2 pid
  [ -f "$pidfile" ] || return 0
  pid=$(head -1 "$pidfile")
  kill "-$sig" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# A root file system with busybox and its applets, plus (with "bash") bash and its libraries.
make_rootfs() {  # make_rootfs DIR [bash]
  local root=$1
  mkdir -p "$root/bin" "$root/tmp" "$root/etc"
  cp /bin/busybox "$root/bin/busybox"
  for a in sh ls cat sleep echo top vi stty env tail head ps kill true false mkdir rm seq printf; do
    ln -sf busybox "$root/bin/$a"
  done
  echo "root:x:0:0:root:/:/bin/sh" >"$root/etc/passwd"
  if [ "${2:-}" = bash ]; then
    cp /bin/bash "$root/bin/bash"
    for lib in $(ldd /bin/bash | grep -o '/[^ ]*'); do
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    done
  fi
}
