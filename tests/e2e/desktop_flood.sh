#!/usr/bin/env bash
# tests/e2e/desktop_flood.sh BUILD_DIR [MB] — a local terminal in the desktop window under
# Xvfb prints MB of output: the end marker is drawn, xterm.js never discarded output, and the
# window's process stays near its starting memory. The page draws only 1-3 MB/s under Xvfb's
# software rendering, so the default is 128 MB; far beyond the 50 MB xterm.js queues before
# it discards, which a page without flow control reaches within seconds.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
mb=${2:-128}
case $build in /*) ;; *) build=$top/$build ;; esac

if [ -z "${QUILLO_IN_XVFB:-}" ]; then
  export QUILLO_IN_XVFB=1 NO_AT_BRIDGE=1
  exec timeout 1200 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build" "$mb" 2> >(grep -viE 'dbus|atspi|a11y|spiregistry' >&2)
fi

work=$(mktemp -d /tmp/quillo-desktop-flood.XXXXXX)
mkdir -p "$work/home"
# The local shell: a plain bash with no start files of the user's (a login shell that runs
# the machine's own start-up tools can stall for a minute), in a folder of the test's own.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" HOME="$work/home" SHELL=/bin/bash
sed "s/__FLOOD_BYTES__/$((mb * 1024 * 1024))/" "$top/tests/e2e/desktop_flood.js" >"$work/flood.js"
mkfifo "$work/in"
"$build/tests/e2e/quillo-desktop-test" "$work/flood.js" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
trap 'exec 3>&- 2>/dev/null; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT

rss() { awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status" 2>/dev/null; }
# Memory once the page is up (the first terminal row drawn is close enough), then the peak.
sleep 3
start=$(rss)
peak=$start
for _ in $(seq 1 9000); do
  grep -q '^report: flood:' "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  now=$(rss)
  [ -n "$now" ] && [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.1
done
line=$(grep '^report: flood:' "$work/out" | head -1)
echo "desktop flood of $mb MB: ${line#report: } memory ${start} -> peak ${peak} MB"
fail=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; fail=1; fi
}
check "the flood's end marker is drawn" grep -q 'done=true' <<<"$line"
check "xterm.js discarded no output" grep -q 'discarded=0 ' <<<"$line"
check "the window's memory stays within 200 MB of its start" test "$((peak - start))" -lt 200
if [ $fail -ne 0 ]; then echo "desktop flood: stderr:"; tail -20 "$work/err"; fi
exit $fail
