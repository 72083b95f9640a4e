#!/usr/bin/env bash
# bench/desktop/run.sh [BUILD_DIR] — the terminal flood in the desktop window under Xvfb:
# a local terminal tab of quillo's window draws QUILLO_FLOOD_MB (default 32) of output
# ("stty -opost; cat FILE"), and beside it, in the same Xvfb, a plain WebKitGTK window of
# the same size (bench/framework/bare_window.c) has bare xterm.js draw the same bytes in a
# box of the terminal's size and with its columns and rows, with at most the back end's
# high mark queued, once with xterm.js's DOM renderer and once with its WebGL one
# (QUILLO_RENDERERS). In QUILLO_FLOOD_PAIRS (default 3) rounds of fresh windows, two floods
# each: the first cold, the second warm. All of it twice: with WebKit's renderer as
# quillo's window picks it (the bare window given the same), then with WebKit's DMA-BUF
# renderer forced on in both. The bare window loads the page's terminal font faces. Needs a
# build with the tests (the page reports through the tests' EchoAPI). QUILLO_DESKTOP_STEPS=1
# runs steps.mjs instead: the page's cost by construction, step by step in one window;
# QUILLO_DESKTOP_MEMORY=1 memory.mjs: the window's memory after one flood and after ten.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$top/$build ;; esac

if [ -z "${QUILLO_IN_XVFB:-}" ]; then
  export QUILLO_IN_XVFB=1 NO_AT_BRIDGE=1
  exec timeout 3000 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build" 2>/dev/null
fi

work=$(mktemp -d /tmp/quillo-desktop-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
cc -O2 -o "$work/bare_window" "$top/bench/framework/bare_window.c" $(pkg-config --cflags --libs webkit2gtk-4.1) || exit 1
if [ "${QUILLO_DESKTOP_MEMORY:-}" = 1 ]; then
  QUILLO_BUILD_DIR=$build node "$top/bench/desktop/memory.mjs"
  exit
fi
if [ "${QUILLO_DESKTOP_STEPS:-}" = 1 ]; then
  QUILLO_BUILD_DIR=$build node "$top/bench/desktop/steps.mjs"
  exit
fi
QUILLO_BUILD_DIR=$build QUILLO_BARE_WINDOW=$work/bare_window node "$top/bench/desktop/desktop_bench.mjs"
