#!/usr/bin/env bash
# bench/docker/run.sh — builds and runs the container service's benchmark: parsing 10,000
# "docker ps" lines beside "docker ps" itself, a pull's progress through the line throttle,
# and one listing over SSH beside "ssh host docker ps" over a control master. Uses the test
# engine and sshd from the environment, or starts its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake -S . -B build-bench -G Ninja -DQUILLO_BENCH=ON -DQUILLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j 8 --target containers_bench
if [ -z "${QUILLO_TEST_DOCKER_HOST:-}" ] || [ -z "${QUILLO_TEST_SSH_HOST:-}" ]; then
  dir=$(mktemp -d /tmp/quillo-bench-docker.XXXXXX)
  chmod 755 "$dir"
  trap 'bash scripts/servers.sh stop "$dir" docker sshd' EXIT
  bash scripts/servers.sh start "$dir" docker sshd || exit 1
  set -a
  # shellcheck disable=SC1091
  . "$dir/env"
  set +a
fi
PATH="$QUILLO_TEST_DOCKER_BIN:$PATH" build-bench/bench/docker/containers_bench
