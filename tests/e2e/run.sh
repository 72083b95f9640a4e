#!/usr/bin/env bash
# tests/e2e/run.sh [BUILD_DIR] — the page in headless Chromium against quillo-serve, then
# the desktop window under Xvfb. Each test starts the hosts it needs on its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
export QUILLO_BUILD_DIR=${1:-build}
status=0
stage() {  # stage TITLE COMMAND… — one group of tests, with its time
  local title=$1 start=$SECONDS
  shift
  echo "-- $title"
  "$@" || status=1
  echo "-- $title: $((SECONDS - start)) s"
}
stage "page in Chromium against quillo-serve" node --test --test-concurrency=1 tests/e2e/*.test.mjs
stage "desktop window under Xvfb" bash tests/e2e/desktop.sh "$QUILLO_BUILD_DIR"
stage "browser panes in the desktop window under Xvfb" bash tests/e2e/desktop_panes.sh "$QUILLO_BUILD_DIR"
stage "the desktop window driven by pointer and keys under Xvfb" bash tests/e2e/desktop_window.sh "$QUILLO_BUILD_DIR"
stage "a terminal flood in the desktop window under Xvfb" bash tests/e2e/desktop_flood.sh "$QUILLO_BUILD_DIR"
exit $status
