#!/usr/bin/env bash
# The run command installs only what building and running quillo needs, the test command
# the rest: the run list holds no server, browser or display of the tests; it names every
# package that ships a pkg-config file the build asks for; the test list holds the run list
# and the tests' own tools; every name is a package this machine has installed (the test
# command ran the set-up before).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; fail=1; fi
}
run=$(bash "$top/scripts/setup.sh" run --list | sort -u)
test=$(bash "$top/scripts/setup.sh" test --list | sort -u)
default=$(bash "$top/scripts/setup.sh" --list | sort -u)

servers=(openssh-server postgresql mariadb-server redis-server clickhouse-server docker.io docker-registry
  chromium xvfb openbox xdotool clang-19 libgtest-dev libbenchmark-dev ccache mold lld-19)
in_run=()
for p in "${servers[@]}"; do grep -qx "$p" <<<"$run" && in_run+=("$p"); done
check "the run list holds none of the tests' servers and tools (${in_run[*]:-none})" test ${#in_run[@]} = 0
check "no package in the run list is a server" bash -c '! grep -E -- "-server$" <<<"$1"' _ "$run"
check "the test list holds the run list" test -z "$(comm -23 <(echo "$run") <(echo "$test"))"
check "setup without a side sets up for the tests" test "$default" = "$test"
for p in ccache openbox xdotool; do
  check "the test list holds $p" grep -qx "$p" <<<"$test"
done
not_installed=$(while read -r p; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"; done <<<"$test")
check "every listed name is an installed package (${not_installed//$'\n'/ })" test -z "$not_installed"

# The libraries of the build, by the packages that ship their pkg-config files.
modules=$(grep -rhoE 'pkg_check_modules\([A-Z0-9_]+ REQUIRED IMPORTED_TARGET( GLOBAL)?[^)]*\)' "$top/src" |
  sed -E 's/.*IMPORTED_TARGET( GLOBAL)?//; s/\)//' | tr ' ' '\n' | grep -v '^$' | sort -u)
missing=()
for m in $modules; do
  pc=$(pkg-config --variable=pcfiledir "$m" 2>/dev/null)/$m.pc
  owner=$(dpkg -S "$pc" 2>/dev/null | head -1 | cut -d: -f1)
  [ -n "$owner" ] && grep -qx "$owner" <<<"$run" || missing+=("$m${owner:+ ($owner)}")
done
check "the run list names every library package the build asks for (missing: ${missing[*]:-none})" test ${#missing[@]} = 0
exit $fail
