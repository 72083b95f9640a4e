#!/usr/bin/env bash
# bench/page/run.sh [BUILD_DIR] — the terminal flood in the page: 50 MB of remote output
# ("stty -opost; cat FILE") rendered by a terminal tab in headless Chromium through
# quillo-serve, beside xterm.js writing the same bytes directly in the same browser (in
# pairs, one right after the other, QUILLO_FLOOD_PAIRS of them: the first of each cold, the
# rest warm; xterm.js once with megabytes queued and once with at most the back end's high
# mark, as the page's terminal has it), and the keystroke echo latency while the floods
# run, Ctrl+C to the prompt and quillo-serve's memory. Playwright sets the page up and then
# lets go (bare_page.mjs): with it attached, Chromium copies every socket frame into a
# DevTools event, which halves the page's pace. Needs the sshd test server's environment
# (scripts/servers/sshd.sh start DIR) and a build with the tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLO_BUILD_DIR=${1:-build}
exec node "$top/bench/page/flood_bench.mjs"
