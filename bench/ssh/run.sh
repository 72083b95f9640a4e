#!/usr/bin/env bash
# Builds and runs the SSH benchmark: terminal throughput (200 MB of base64 lines through a
# pty with output processing off) and keystroke echo latency, each beside OpenSSH's client.
# Uses the test sshd from the environment, or starts one of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build-bench -G Ninja -DQUILLO_BENCH=ON -DQUILLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j 8 --target ssh_bench
if [ -z "${QUILLO_TEST_SSH_HOST:-}" ]; then
  dir=$(mktemp -d /tmp/quillo-bench-sshd.XXXXXX)
  chmod 755 "$dir"
  trap 'bash scripts/servers/sshd.sh stop "$dir/sshd"' EXIT
  bash scripts/servers/sshd.sh start "$dir/sshd" >"$dir/env"
  set -a
  # shellcheck disable=SC1091
  . "$dir/env"
  set +a
fi
build-bench/bench/ssh/ssh_bench
