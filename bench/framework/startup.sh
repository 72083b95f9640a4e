#!/usr/bin/env bash
# bench/framework/startup.sh [BUILD_DIR] [RUNS] — launch to controls on screen under Xvfb:
# the time from starting a window until its top bar (tab strip colour with texts and
# buttons on it) is in a screenshot, for quillo and, beside it in the same run, a bare
# WebKitGTK window (bare_window.c), each with the renderer it picks by itself and with
# WebKit's DMA-BUF renderer forced on (WEBKIT_DISABLE_DMABUF_RENDERER=0). Medians of RUNS
# (default 5). Screenshots are taken back to back, about every 50-100 ms, so figures are
# that coarse.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
runs=${2:-5}
case $build in /*) ;; *) build=$top/$build ;; esac

if [ -z "${QUILLO_IN_XVFB:-}" ]; then
  export QUILLO_IN_XVFB=1 NO_AT_BRIDGE=1
  exec timeout 900 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build" "$runs" 2>/dev/null
fi

work=$(mktemp -d /tmp/quillo-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
cc -O2 -o "$work/bare_window" "$top/bench/framework/bare_window.c" $(pkg-config --cflags --libs webkit2gtk-4.1) || exit 1

# The bar drew: it has its colour where it is empty and something else stands on it.
bar_drawn() {
  local seen
  seen=$(import -window root -crop 1280x40+0+0 miff:- 2>/dev/null |
    convert miff:- -format '%[pixel:p{300,20}] %[fx:standard_deviation]' info: 2>/dev/null) || return 1
  [[ $seen == "srgb(28,28,36) "* ]] && awk -v s="${seen#* }" 'BEGIN { exit !(s > 0.01) }'
}

# Prints milliseconds from launch to the bar on screen (or "-" after 20 s).
once() {  # once ENV… -- COMMAND…
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  rm -rf "$work/config"
  local t0 t1 pid
  t0=$(date +%s%N)
  env XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" "${envs[@]}" "$@" >/dev/null 2>&1 &
  pid=$!
  local shown=-
  while [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 20000 ]; do
    if bar_drawn; then
      t1=$(date +%s%N)
      shown=$(( (t1 - t0) / 1000000 ))
      break
    fi
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  echo "$shown"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "-") }'; }

measure() {  # measure NAME ENV… -- COMMAND…
  local name=$1; shift
  local all=()
  for _ in $(seq 1 "$runs"); do all+=("$(once "$@")"); done
  printf '%-34s median %5s ms   runs: %s\n' "$name" "$(printf '%s\n' "${all[@]}" | median)" "${all[*]}"
}

echo "launch to controls on screen ($( [ -e /dev/dri ] && echo "GPU render node present" || echo "no GPU render node"), $runs runs each)"
measure "bare WebKitGTK window" -- "$work/bare_window"
measure "bare window, DMA-BUF renderer off" WEBKIT_DISABLE_DMABUF_RENDERER=1 -- "$work/bare_window"
measure "quillo" -- "$build/src/main/quillo"
measure "quillo, DMA-BUF renderer forced on" WEBKIT_DISABLE_DMABUF_RENDERER=0 -- "$build/src/main/quillo"
