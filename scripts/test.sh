#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests (plain GCC build, and clang's sanitizer
# build with thread-safety analysis) against real servers on loopback, then the page's unit
# and end-to-end tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

bash scripts/setup.sh

build() {  # build DIR [cmake options…]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLO_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
build build
# The sanitizer build uses clang, whose thread-safety analysis checks the lock annotations.
build build-asan -DQUILLO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19

# The libFuzzer targets, clang with coverage and sanitizers; run for a bounded time below.
cmake -S . -B build-fuzz -G Ninja -DQUILLO_FUZZ=ON -DQUILLO_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build-fuzz -j "$jobs" --target quillo_fuzz

# Real peers for the tests, each on its own loopback port; their addresses come back as
# environment variables.
servers_dir=$(mktemp -d /tmp/quillo-servers.XXXXXX)
chmod 755 "$servers_dir"
trap 'bash scripts/servers.sh stop "$servers_dir"' EXIT
bash scripts/servers.sh start "$servers_dir"
set -a
# shellcheck disable=SC1091
. "$servers_dir/env"
set +a

status=0
echo "== C++ tests"
(cd build && ctest -j "$jobs" --output-on-failure) || status=1
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j "$jobs" --output-on-failure) || status=1

echo "== fuzz targets on their kept corpus"
bash fuzz/run.sh build-fuzz 25 || status=1

if [ -f frontend/package.json ]; then
  echo "== page tests"
  (cd frontend && npm run --silent test) || status=1
  if [ -f tests/e2e/run.sh ]; then
    echo "== end-to-end tests"
    bash tests/e2e/run.sh build || status=1
  fi
fi
exit $status
