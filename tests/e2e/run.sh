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
for t in desktop:"desktop window under Xvfb" desktop_panes:"browser panes in the desktop window under Xvfb" \
    desktop_flood:"a terminal flood in the desktop window under Xvfb"; do
  [ -f "tests/e2e/${t%%:*}.sh" ] || continue
  stage "${t#*:}" bash "tests/e2e/${t%%:*}.sh" "$QUILLO_BUILD_DIR"
done
exit $status
