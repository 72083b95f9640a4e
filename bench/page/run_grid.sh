#!/usr/bin/env bash
# bench/page/run_grid.sh [BUILD_DIR] — the database result grid in the page: a 1,000 x 20
# result run in a workbench tab (SQLite through quillo-serve), time from the run press to the
# grid drawn and frames per second scrolling it, beside the same grid component fed the rows
# directly in the same headless Chromium. Needs a build with the tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLO_BUILD_DIR=${1:-build}
exec node "$top/bench/page/grid_bench.mjs"
