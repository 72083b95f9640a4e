#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on its kept corpus:
#   bash fuzz/run.sh BUILD_DIR [SECONDS_EACH]
# New inputs go to a scratch folder (the kept corpus is read, not grown); a crash, leak or
# time-out leaves its input in BUILD_DIR/fuzz-crashes/ and fails the run. Keep such an
# input in fuzz/corpus/<target>/ once the fault is fixed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_EACH]}
seconds=${2:-25}
crashes="$build/fuzz-crashes"
mkdir -p "$crashes"
scratch=$(mktemp -d /tmp/quillo-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

status=0
for corpus in "$top"/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  bin="$build/fuzz/fuzz_$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing" >&2
    status=1
    continue
  fi
  mkdir -p "$scratch/$name"
  echo "== fuzz $name (${seconds}s)"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$bin" -max_total_time="$seconds" \
      -max_len=65536 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/$name-" "$scratch/$name" "$corpus" >"$scratch/$name.log" 2>&1; then
    tail -n 60 "$scratch/$name.log"
    echo "fuzz: $name failed; its input is in $crashes" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$scratch/$name.log" | tr '\n' ' '
    echo
  fi
done
exit $status
