#!/usr/bin/env bash
# bench/ssh/run.sh [ssh_bench|tunnel_bench|sftp_bench] — builds and runs one SSH benchmark
# beside OpenSSH's client. ssh_bench (the default): terminal throughput (200 MB of base64
# lines through a pty with output processing off) and keystroke echo latency. tunnel_bench:
# 1 GB through a local forward beside ssh -L, and Run("true") beside ssh over a control
# master. sftp_bench: 1 GB down and up, 10,000 small files down and up and a listing beside
# OpenSSH's sftp (QUILLO_BENCH_MB and QUILLO_BENCH_FILES shrink it).
# Uses the test sshd from the environment, or starts one of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
bench=${1:-ssh_bench}
cmake -S . -B build-bench -G Ninja -DQUILLO_BENCH=ON -DQUILLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j 8 --target "$bench"
# shellcheck source=bench/ssh/sshd_env.sh
. bench/ssh/sshd_env.sh
trap stop_bench_sshd EXIT
"build-bench/bench/ssh/$bench"
