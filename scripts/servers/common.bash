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
