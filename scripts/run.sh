#!/usr/bin/env bash
# Sets up, builds and starts quillo: the desktop window where a display is available,
# else the loopback host quillo-serve, which prints the address to open in a browser.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh run
cmake -S . -B build -G Ninja -DQUILLO_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # In the menus and docks, with its icon; a failure here never keeps the window from opening.
  bash scripts/install-desktop.sh >/dev/null || echo "quillo: the desktop entry was not installed" >&2
  exec build/src/main/quillo
else
  echo "quillo: no display; starting the headless host (open the address it prints)" >&2
  exec build/src/main/quillo-serve
fi
