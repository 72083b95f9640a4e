#!/usr/bin/env bash
# scripts/setup.sh [run|test] [--list]
# run: installs what building and running quillo needs (packages.txt) and the page's npm
# packages. test (the default): that, the tests' own packages (test-packages.txt) and the
# MCP peers of the tests (tests/mcp). --list prints the Debian packages of the choice and
# installs nothing. Idempotent: a second run installs nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
side=test
list=false
for arg in "$@"; do
  case $arg in
    run | test) side=$arg ;;
    --list) list=true ;;
    *) echo "usage: setup.sh [run|test] [--list]" >&2; exit 2 ;;
  esac
done
lists=("$here/packages.txt")
[ "$side" = test ] && lists+=("$here/test-packages.txt")
mapfile -t pkgs < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)')
# The page needs Node.js and npm; a machine that already has a node (with its own npm) keeps it.
command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
if $list; then
  printf '%s\n' "${pkgs[@]}"
  exit 0
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ "$side" = test ]; then
    # Package installs start some servers; the tests run their own on their own ports.
    for s in postgresql mariadb redis-server clickhouse-server ssh; do
      service "$s" stop >/dev/null 2>&1 || true
    done
    # docker.io starts a system engine (with its containerd, and its socket unit starts it again on
    # first use) and docker-registry a registry on :5000: stopped and kept from starting at boot,
    # so the test engine runs a containerd of its own.
    if [ -d /run/systemd/system ]; then
      for u in docker.socket docker.service containerd.service docker-registry.service; do
        systemctl disable --now "$u" >/dev/null 2>&1 || true
      done
    else
      for s in docker containerd docker-registry; do
        service "$s" stop >/dev/null 2>&1 || true
      done
    fi
  fi
fi
if [ -f "$top/frontend/package.json" ]; then
  if [ ! -d "$top/frontend/node_modules" ] || [ "$top/frontend/package-lock.json" -nt "$top/frontend/node_modules/.package-lock.json" ]; then
    (cd "$top/frontend" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
[ "$side" = test ] || exit 0
# The real MCP peers of the plug-in tests and benchmarks, pinned in their own package.
if [ ! -d "$top/tests/mcp/node_modules" ] || [ "$top/tests/mcp/package-lock.json" -nt "$top/tests/mcp/node_modules/.package-lock.json" ]; then
  (cd "$top/tests/mcp" && npm ci --no-audit --no-fund --loglevel=error)
fi
