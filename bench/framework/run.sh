#!/usr/bin/env bash
# bench/framework/run.sh [BUILD_DIR] — call round trip (median, 99th percentile over 1000
# calls) and event throughput (20 MB of 5120-byte base64 pieces) on both hosts.
# Needs a build with the tests (the benchmark drives the tests' EchoAPI).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$top/$build ;; esac
export QUILLO_BUILD_DIR=$build

if [ -z "${QUILLO_IN_XVFB:-}" ]; then
  node "$top/bench/framework/serve_bench.mjs"
  export QUILLO_IN_XVFB=1 NO_AT_BRIDGE=1
  exec timeout 300 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build" 2>/dev/null
fi

work=$(mktemp -d /tmp/quillo-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config
cat "$top/bench/framework/measure.js" "$top/bench/framework/desktop_bench.js" >"$work/bench.js"
mkfifo "$work/in"
"$build/tests/e2e/quillo-desktop-test" "$work/bench.js" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
for _ in $(seq 1 1200); do grep -q '^report:' "$work/out" && break; sleep 0.1; done
sed -n 's/^report: bench /gtk   /p' "$work/out"
echo close >&3
wait "$pid"
