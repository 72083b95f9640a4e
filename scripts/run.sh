#!/usr/bin/env bash
# Sets up, builds and starts quillo: the desktop window where a display is available,
# else the loopback host quillo-serve, which prints the address to open in a browser.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DQUILLO_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/src/main/quillo ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/src/main/quillo
elif [ -x build/src/main/quillo-serve ]; then
  exec build/src/main/quillo-serve
else
  echo "quillo: nothing to start yet (the program entry is not built in this version)" >&2
  exit 1
fi
