#!/usr/bin/env bash
# Builds and runs the tunnel benchmark: 1 GB through a local forward beside OpenSSH's
# ssh -L, and Run("true") beside ssh over a control master. Uses the test sshd from the
# environment, or starts one of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build-bench -G Ninja -DQUILLO_BENCH=ON -DQUILLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j 8 --target tunnel_bench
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
build-bench/bench/ssh/tunnel_bench
