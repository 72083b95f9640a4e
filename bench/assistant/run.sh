#!/usr/bin/env bash
# bench/assistant/run.sh [BUILD_DIR] — a streamed assistant answer of 100,000 characters of
# markdown with code blocks, from the scripted model server through quillo-serve into the
# panel on a local terminal tab in headless Chromium: when its last character is drawn beside
# when the stream ended at the page, and the input's keystroke latency while it streams.
# Needs a build with the tests (quillo-serve-test, quillo-llm-server).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLO_BUILD_DIR=${1:-build}
exec node "$top/bench/assistant/stream_bench.mjs"
