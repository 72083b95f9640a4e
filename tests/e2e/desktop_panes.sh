#!/usr/bin/env bash
# tests/e2e/desktop_panes.sh BUILD_DIR — browser panes in the desktop window under Xvfb,
# against loopback pages of known colours: a browser tab shows its page in a pane over the
# placeholder; navigating, back and forward follow the pane; switching tabs shows the other
# tab's pane; an overlay (the connection picker, the favourites menu) hides the pane; file:
# and javascript: addresses are refused.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$top/$build ;; esac

if [ -z "${QUILLO_IN_XVFB:-}" ]; then
  export QUILLO_IN_XVFB=1 NO_AT_BRIDGE=1
  exec timeout 240 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build" 2> >(grep -viE 'dbus|atspi|a11y|spiregistry' >&2)
fi

work=$(mktemp -d /tmp/quillo-panes.XXXXXX)
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$work/site"
page() { printf '<!doctype html><html><body style="margin:0;background:%s;height:100vh"></body></html>' "$2" >"$work/site/$1.html"; }
page green 'rgb(0,200,0)'
page blue 'rgb(0,0,200)'
page red 'rgb(200,0,0)'
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/http.log" 2>&1 &
http_pid=$!
mkfifo "$work/in"
"$build/tests/e2e/quillo-desktop-test" <"$work/in" >"$work/out.log" 2>"$work/err.log" &
app_pid=$!
exec 3>"$work/in"
cleanup() {
  exec 3>&- 2>/dev/null
  kill "$app_pid" "$http_pid" 2>/dev/null
  wait "$app_pid" "$http_pid" 2>/dev/null
  [ "$fail" = 0 ] && rm -rf "$work"
}
trap cleanup EXIT

port=""
for _ in $(seq 1 80); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/http.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
origin="http://127.0.0.1:$port"

fail=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; fail=1; fi
}
js() { echo "js $1" >&3; }
# The colour at the middle of the pane's placeholder.
pixel() { import -window root -crop 1x1+640+520 txt:- 2>/dev/null | sed -n 's/.*\(srgb([0-9,]*)\).*/\1/p'; }
# Waits (bounded) for the colour there to be (or, with "!", not to be) the given one.
see() {
  local want=$1 not=${2:-}
  for _ in $(seq 1 60); do
    local got
    got=$(pixel)
    if [ -z "$not" ] && [ "$got" = "$want" ]; then return 0; fi
    if [ -n "$not" ] && [ -n "$got" ] && [ "$got" != "$want" ]; then return 0; fi
    sleep 0.25
  done
  echo "# saw $(pixel), wanted ${not:+not }$want" >&2
  return 1
}
green='srgb(0,200,0)' blue='srgb(0,0,200)'
# Types an address into the active browser tab's bar and presses Enter.
go() {
  js "(() => { const i = document.querySelector('.tab-content:not([hidden]) .browser-bar input[name=url]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set; set.call(i, '$1'); i.dispatchEvent(new Event('input', { bubbles: true })); i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); })()"
}
click() { js "document.querySelector('.tab-content:not([hidden]) $1').click()"; }
open_tab() {
  js "window.quillo.stores.tabs.getState().openTab({ sessionId: '$1', title: 'b', connectionId: '', kind: 'browser', status: 'connected', url: '$2' })"
}

for _ in $(seq 1 80); do
  js "window.quillo && window.quillo.stores && (document.title = 'ready')"
  xwininfo -root -tree 2>/dev/null | grep -q '"ready"' && break
  sleep 0.25
done

open_tab t1 "$origin/green.html"
check "a browser tab shows its page in a pane" see "$green"
go "$origin/blue.html"
check "navigating from the bar loads the new page" see "$blue"
click '[data-browser=back]'
check "back follows the pane's history" see "$green"
click '[data-browser=forward]'
check "forward follows it too" see "$blue"

open_tab t2 "$origin/green.html"
check "a second tab shows its own pane" see "$green"
js "window.quillo.stores.tabs.getState().setActive('t1')"
check "switching back shows the first tab's pane" see "$blue"

js "document.querySelector('.tabs-actions button:nth-child(2)').click()"
check "an overlay hides the pane" see "$blue" not
js "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))"
js "document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))"
js "document.querySelector('.conn-picker') && document.querySelector('.tabs-actions button:nth-child(2)').click()"
check "closing it shows the pane again" see "$blue"

# The back end refuses other schemes whatever the page asks.
fnv='(s) => { let h = 0x811c9dc5; for (const b of new TextEncoder().encode(s)) { h ^= b; h = Math.imul(h, 0x01000193) >>> 0; } return h; }'
for bad in "file:///etc/passwd" "javascript:document.body.style.background='red'" "$origin/red.html"; do
  js "window.quillo.call(($fnv)('quillo/internal/app.BrowserAPI.Navigate'), ['t1', \"$bad\"])"
  if [ "$bad" = "$origin/red.html" ]; then
    check "an http address still loads (the calls reach the pane)" see 'srgb(200,0,0)'
  else
    sleep 1
    check "a refused address leaves the pane as it was ($bad)" bash -c "[ \"\$(import -window root -crop 1x1+640+520 txt:- 2>/dev/null | sed -n 's/.*\\(srgb([0-9,]*)\\).*/\\1/p')\" = '$blue' ]"
  fi
done

echo close >&3
exec 3>&-  # the test program's reader holds standard input until end-of-file
# Ended (a zombie until waited for) within 20 s, with status 0.
for _ in $(seq 1 80); do
  state=$(awk '{print $3}' "/proc/$app_pid/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ] && break
  sleep 0.25
done
wait "$app_pid"
check "the window closes with its panes and exits 0" [ $? -eq 0 ]
exit $fail
