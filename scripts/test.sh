#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests (plain GCC build, and clang's sanitizer
# build with thread-safety analysis) against real servers on loopback, then the page's unit
# and end-to-end tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

bash scripts/setup.sh

# A compiler cache, keyed on paths relative to the tree, so a fresh clone in another folder
# reuses what earlier builds on this machine compiled. Line tables are all the debug
# information the tests' stack traces need, and much cheaper to make than full -g.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
cache=()
command -v ccache >/dev/null && cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build() {  # build DIR [cmake options…]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLO_TESTS=ON "${cache[@]}" "$@" >/dev/null
  local start=$SECONDS
  cmake --build "$dir" -j "$jobs"
  echo "== built $dir in $((SECONDS - start)) s"
}
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# The sanitizer build uses clang, whose thread-safety analysis checks the lock annotations;
# the libFuzzer targets are built in it too (its libraries carry their coverage), and run
# for a bounded time below.
build build-asan -DQUILLO_SANITIZE=ON -DQUILLO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19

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

# The tests run at the lowest priority, below the servers and the kernel's own workers. On a
# machine with few cores, the kernel here was seen to leave a task that wakes on a busy CPU
# (a per-CPU kernel worker, the loopback's softirq thread, sshd) waiting for seconds or
# minutes behind tests of equal priority; a server stands for a machine of its own.
status=0
phase() {  # phase NAME COMMAND… — runs one stage, prints its time, keeps going on failure
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  nice -n 19 "$@" || rc=$?
  echo "== $name: $((SECONDS - start)) s"
  [ $rc -eq 0 ] || status=1
}
phase "C++ tests" ctest --test-dir build -j "$jobs" --output-on-failure
phase "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
  env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure
phase "fuzz targets on their kept corpus" bash fuzz/run.sh build-asan 25
if [ -f frontend/package.json ]; then
  phase "page tests" bash -c 'cd frontend && npm run --silent test'
  if [ -f tests/e2e/run.sh ]; then
    phase "end-to-end tests" bash tests/e2e/run.sh build
  fi
fi
exit $status
