#!/usr/bin/env bash
# tests/e2e/desktop.sh BUILD_DIR — the GTK window under Xvfb: it opens titled "quillo" at
# 1280x800, the page renders on the background colour, a call round-trips and events
# arrive, and closing the window runs Shutdown and exits 0. Then the product binary itself
# starts, renders and ends cleanly on SIGTERM.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$top/$build ;; esac
work=$(mktemp -d /tmp/quillo-desktop.XXXXXX)
artifacts=${QUILLO_ARTIFACTS:-$top/tests/e2e/artifacts}
mkdir -p "$artifacts"
trap 'rm -rf "$work"' EXIT

if [ -z "${QUILLO_IN_XVFB:-}" ]; then
  export QUILLO_IN_XVFB=1 NO_AT_BRIDGE=1
  exec timeout 180 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build" 2> >(grep -viE 'dbus|atspi|a11y|spiregistry' >&2)
fi

export XDG_CONFIG_HOME="$work/config"
fail=0
check() {  # check CONDITION-TEXT COMMAND…
  local what=$1; shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; fail=1; fi
}

# Waits (bounded) for a top-level window named quillo; prints its geometry line.
window_geometry() {
  for _ in $(seq 1 80); do
    local id
    id=$(xwininfo -root -tree 2>/dev/null | awk '/"quillo"/ && /1280x800/ {print $1; exit}')
    if [ -n "$id" ]; then xwininfo -id "$id" | awk '/Width|Height/ {printf "%s ", $2}'; return 0; fi
    sleep 0.25
  done
  return 1
}

# The page drew its frame: the corner away from the home screen has the background colour,
# the tab strip's colour runs across the top (below the notice banner when one shows) and
# the top area holds something else too (texts and buttons).
rendered() {
  local shot=$1
  [ "$(convert "$shot" -format '%[pixel:p{10,790}]' info:)" = "srgb(18,18,23)" ] || return 1
  local column
  column=$(convert "$shot" -crop 1x100+300+0 txt:-)
  [[ $column == *"srgb(28,28,36)"* ]] || return 1
  local sd
  sd=$(convert "$shot" -crop 1280x100+0+0 -format '%[fx:standard_deviation]' info:)
  awk -v s="$sd" 'BEGIN { exit !(s > 0.01) }'
}

# Takes screenshots (at most 8, half a second apart) until the page shows its frame.
shoot_rendered() {  # shoot_rendered FILE
  for _ in $(seq 1 8); do
    import -window root "$1"
    rendered "$1" && return 0
    sleep 0.5
  done
  return 1
}

echo "-- the window with the test service"
mkfifo "$work/in"
"$build/tests/e2e/quillo-desktop-test" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
geometry=$(window_geometry)
check "the window opens titled quillo at 1280x800" test "$geometry" = "1280 800 "
for _ in $(seq 1 120); do grep -q '^report:' "$work/out" && break; sleep 0.25; done
check "a call round-trips and events arrive" grep -q '^report: echo=round trip events=1000 size=1280x800 title=quillo$' "$work/out"
check "the page renders its frame on the background colour" shoot_rendered "$work/shot.png"
cp "$work/shot.png" "$artifacts/desktop-test-window.png"
echo close >&3
exec 3>&-
wait "$pid"
code=$?
check "closing the window exits 0" test "$code" = 0
check "closing runs Shutdown once" test "$(grep -c 'msg="shutdown complete"' "$work/err")" = 1
check "the page's storage folder is private" test "$(stat -c %a "$XDG_CONFIG_HOME/quillo/webview")" = 700

echo "-- the product binary"
"$build/src/main/quillo" >"$work/out2" 2>"$work/err2" &
pid=$!
geometry=$(window_geometry)
check "quillo opens its window" test "$geometry" = "1280 800 "
check "quillo renders the page" shoot_rendered "$work/shot2.png"
cp "$work/shot2.png" "$artifacts/desktop-quillo.png"
kill -TERM "$pid"
wait "$pid"
code=$?
check "quillo ends with 0 through Shutdown on SIGTERM" test "$code" = 0
check "quillo ran Shutdown" grep -q 'msg="shutdown complete"' "$work/err2"

if [ $fail -ne 0 ]; then
  echo "desktop: stderr of the test window:"; tail -20 "$work/err"
  echo "desktop: stderr of quillo:"; tail -20 "$work/err2"
fi
exit $fail
