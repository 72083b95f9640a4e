#!/usr/bin/env bash
# tests/e2e/run.sh [BUILD_DIR] — the page in headless Chromium against quillo-serve, then
# the desktop window under Xvfb. Each test starts the hosts it needs on its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
export QUILLO_BUILD_DIR=${1:-build}
status=0
echo "-- page in Chromium against quillo-serve"
node --test --test-concurrency=1 tests/e2e/*.test.mjs || status=1
if [ -f tests/e2e/desktop.sh ]; then
  echo "-- desktop window under Xvfb"
  bash tests/e2e/desktop.sh "$QUILLO_BUILD_DIR" || status=1
fi
if [ -f tests/e2e/desktop_panes.sh ]; then
  echo "-- browser panes in the desktop window under Xvfb"
  bash tests/e2e/desktop_panes.sh "$QUILLO_BUILD_DIR" || status=1
fi
if [ -f tests/e2e/desktop_window.sh ]; then
  echo "-- the desktop window driven by pointer and keys under Xvfb"
  bash tests/e2e/desktop_window.sh "$QUILLO_BUILD_DIR" || status=1
fi
if [ -f tests/e2e/desktop_flood.sh ]; then
  echo "-- a terminal flood in the desktop window under Xvfb"
  bash tests/e2e/desktop_flood.sh "$QUILLO_BUILD_DIR" || status=1
fi
exit $status
