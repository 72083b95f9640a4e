#!/usr/bin/env bash
# bench/ssh/paste_stress.sh [COUNT] — the large-paste stress at full count: COUNT (20) pastes
# of 8 MB each into a line-mode shell with echo off while a second tab floods, on a
# machine loaded by stress-ng (Debian package stress-ng; without it, by busy loops). Every
# paste must arrive whole (its digest on the server) and the connection must stay; the
# figures are the time and the pastes' pace. Builds the tests (QUILLO_BUILD_DIR, default
# build) and uses the test sshd from the environment, or starts one of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
count=${1:-20}
build=${QUILLO_BUILD_DIR:-build}
cmake --build "$build" -j 3 --target sshconn_test
# shellcheck source=bench/ssh/sshd_env.sh
. bench/ssh/sshd_env.sh
# The load and the test stay off cores 0 and 1, which other measurements may be using.
cpus=2-$(($(nproc) - 1))
load=()
if command -v stress-ng >/dev/null; then
  taskset -c "$cpus" stress-ng --cpu 4 --vm 2 --vm-bytes 256M --quiet &
  load+=($!)
else
  for _ in 1 2 3 4; do taskset -c "$cpus" bash -c 'while :; do :; done' & load+=($!); done
fi
stop_load() { for p in "${load[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap 'stop_load; stop_bench_sshd' EXIT
start=$(date +%s.%N)
QUILLO_PASTE_COUNT=$count taskset -c "$cpus" "$build/tests/sshconn/sshconn_test" \
  --gtest_filter='SessionTest.LargePastesBesideAFloodArriveWholeAndKeepTheConnection'
end=$(date +%s.%N)
awk -v n="$count" -v s="$start" -v e="$end" \
  'BEGIN { t = e - s; printf "%d pastes of 8 MB under load: %.1f s, %.1f MB/s\n", n, t, n * 8 / t }'
