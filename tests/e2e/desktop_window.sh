#!/usr/bin/env bash
# tests/e2e/desktop_window.sh BUILD_DIR — the desktop window as a user drives it, under Xvfb
# with a window manager, by real pointer and key events (xdotool): the terminal menu's Paste
# goes through the emulator's paste (bracketed when the program asked, line ends made one,
# nothing runs before Enter, the keyboard stays with the terminal); WebKit's own menu never
# shows and its reload keys do nothing; a page reload ends the old page's shell; every edge
# resizes with a browser tab shown; a double click on the tab strip maximises and restores,
# with the button showing which. A Linux terminal's keys: Ctrl+Shift+C copies the selection
# (which is also the primary selection), a middle click pastes the primary selection and
# Shift+Insert the clipboard, bracketed, Ctrl+C alone reaches the shell; a focused terminal
# blinks, then stops, and then costs under 1 % of a core; keys reach the terminal after a file
# dialog; the window carries the icon and the desktop entry installs; select popups follow
# the theme.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$top/$build ;; esac

if [ -z "${QUILLO_IN_XVFB:-}" ]; then
  export QUILLO_IN_XVFB=1 NO_AT_BRIDGE=1
  exec timeout 300 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build" 2> >(grep -viE 'dbus|atspi|a11y|spiregistry|openbox' >&2)
fi

work=$(mktemp -d /tmp/quillo-window.XXXXXX)
artifacts=${QUILLO_ARTIFACTS:-$top/tests/e2e/artifacts}
mkdir -p "$artifacts" "$work/home" "$work/site"
# The local shell: a plain bash with no start files, in a folder of the test's own.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" HOME="$work/home" SHELL=/bin/bash
printf '<!doctype html><html><body style="margin:0;background:rgb(0,200,0);height:100vh"></body></html>' >"$work/site/green.html"

fail=0
check() {  # check WHAT COMMAND…
  local what=$1; shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; fail=1; fi
}
# Waits (bounded, 15 s) for COMMAND… to succeed.
until_ok() {
  for _ in $(seq 1 60); do "$@" && return 0; sleep 0.25; done
  return 1
}

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/http.log" 2>&1 &
http_pid=$!
mkfifo "$work/in"
"$build/tests/e2e/quillo-desktop-test" <"$work/in" >"$work/out" 2>"$work/err" &
app_pid=$!
exec 3>"$work/in"
shell_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  kill "$app_pid" "$http_pid" "$wm_pid" 2>/dev/null
  [ -n "$shell_pid" ] && kill -9 "$shell_pid" 2>/dev/null
  wait 2>/dev/null
  [ "$fail" = 0 ] && rm -rf "$work"
}
trap cleanup EXIT

js() { echo "js $1" >&3; }
# Prints the value of a page expression (through the tests' EchoAPI.Report).
ask() {
  local tag
  tag="q$(date +%s%N)"
  js "Promise.resolve().then(() => $1).catch((e) => 'error: ' + e).then((v) => window.quillo.call(window.quillo.methodId('EchoAPI', 'Report'), ['$tag=' + String(v)]))"
  for _ in $(seq 1 40); do
    local line
    line=$(grep -m1 "^report: $tag=" "$work/out") && { echo "${line#report: $tag=}"; return 0; }
    sleep 0.25
  done
  return 1
}
# Waits (bounded) until the page expression EXPR reads VALUE; asked afresh each time.
until_says() {  # until_says VALUE EXPR
  for _ in $(seq 1 30); do [ "$(ask "$2")" = "$1" ] && return 0; sleep 0.25; done
  return 1
}
win=""
geometry() { xdotool getwindowgeometry --shell "$win" | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | paste -sd x; }
sized() { [ "$(geometry)" = "$1" ]; }
# Moves the pointer to (x, y) of the window.
at() { xdotool mousemove --window "$win" "$1" "$2"; }
# The middle of the element that SELECTOR names, as "x y" in the window.
middle() { ask "(() => { const r = document.querySelector(\"$1\").getBoundingClientRect(); return Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2); })()"; }
screen_text() { ask "document.querySelector('.term-host.visible .xterm-rows').textContent"; }
descendants() {
  local p
  for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done
}
# The visible window the main window owns (a file dialog), in $dialog.
dialog_of_main() {
  local w
  for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
    xprop -id "$w" WM_TRANSIENT_FOR 2>/dev/null | grep -qi "# $(printf '0x%x' "$win")\$" && dialog=$w && return 0
  done
  return 1
}

until_ok bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^quillo\$' 2>/dev/null)\" ]"
# Visible only: the program's hidden group leader window bears its name too.
win=$(xdotool search --onlyvisible --name '^quillo$' | head -1)
until_ok bash -c "grep -q '^report: echo=' '$work/out'"
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
# WebKit's helper processes start with the window's environment.
renderer_chosen() {
  local child
  for child in $(pgrep -P "$app_pid"); do
    tr '\0' '\n' <"/proc/$child/environ" | grep -qx WEBKIT_DISABLE_DMABUF_RENDERER=1 && return 0
  done
  return 1
}
check "without a GPU the window takes WebKit's shared-memory renderer" bash -c "[ -e /dev/dri ] || $(declare -f renderer_chosen); app_pid=$app_pid renderer_chosen"

echo "-- paste from the terminal menu"
js "window.__marker = 'first page'"
xdotool key ctrl+t
for _ in $(seq 1 60); do [[ $(screen_text) == *'#'* || $(screen_text) == *'$'* ]] && break; sleep 0.25; done
typed() {  # typed TEXT: types TEXT into the terminal by keys, then Enter
  xdotool type --delay 5 "$1"
  xdotool key Return
}
typed "cd $work && echo \$\$ >shell.pid"
until_ok test -s "$work/shell.pid"
shell_pid=$(cat "$work/shell.pid")
# The menu's Paste, by the pointer: right click on the terminal, then the item.
menu_paste() {
  js "window.quillo.clipboardSetText($1)"
  at 400 300
  xdotool click 3
  local item
  for _ in $(seq 1 20); do item=$(middle '.ctx-menu button:nth-child(2)') && [ "$item" != "" ] && break; sleep 0.25; done
  # shellcheck disable=SC2086
  at $item
  xdotool click 1
}
# bash's line editor asks for bracketed paste: the two pasted lines wait in it.
menu_paste "'touch pasted-1\\ntouch pasted-2'"
for _ in $(seq 1 60); do [[ $(screen_text) == *'touch pasted-2'* ]] && break; sleep 0.25; done
check "the pasted lines reach the shell" bash -c "[[ \"\$1\" == *'touch pasted-2'* ]]" _ "$(screen_text)"
check "no pasted line runs before Enter" test ! -e "$work/pasted-1" -a ! -e "$work/pasted-2"
check "the menu closes and the terminal keeps the keyboard" \
  test "$(ask "!document.querySelector('.ctx-menu') && !!document.activeElement.closest('.term-host.visible')")" = true
xdotool key Return
check "Enter runs both lines" until_ok test -e "$work/pasted-1" -a -e "$work/pasted-2"

# cat shows what arrives: the markers, and one line end for the clipboard's CR LF.
typed "printf '\\033[?2004h'; cat -v >marks"
sleep 0.5
menu_paste "'first\\r\\nsecond'"
check "the first pasted line arrives opened by the start marker" until_ok grep -qFx '^[[200~first' "$work/marks"
check "the rest waits for Enter" bash -c "[ \$(wc -l <'$work/marks') = 1 ]"
xdotool key Return
check "after Enter it arrives closed by the end marker, with no blank line" \
  until_ok bash -c "[ \"\$(cat '$work/marks')\" = \"\$(printf '^[[200~first\nsecond^[[201~')\" ]"
xdotool key ctrl+d
# The keyboard's paste takes the same road.
typed "printf '\\033[?2004h'; cat -v >keys"
sleep 0.5
js "window.quillo.clipboardSetText('by keys')"
xdotool key ctrl+shift+v
sleep 0.5
xdotool key Return
check "Ctrl+Shift+V pastes bracketed too" until_ok bash -c "[ \"\$(cat '$work/keys')\" = '^[[200~by keys^[[201~' ]"
xdotool key ctrl+d
import -window root "$work/paste.png" && cp "$work/paste.png" "$artifacts/desktop-window-paste.png"

echo "-- a Linux terminal's clipboard keys and the primary selection"
clip() { xclip -o -selection "$1" 2>/dev/null; }
typed "echo copy-me-4711"
# The middle of the output line's text, as "x y" in the window.
word_at() {
  ask "(() => { for (const row of document.querySelectorAll('.term-host.visible .xterm-rows > div')) { if (row.textContent.trim() !== '$1') continue; const range = document.createRange(); range.selectNodeContents(row); const r = [...range.getClientRects()].find((b) => b.width > 0); return Math.round(r.x + 20) + ' ' + Math.round(r.y + r.height / 2); } return ''; })()"
}
for _ in $(seq 1 40); do spot=$(word_at copy-me-4711) && [ -n "$spot" ] && break; sleep 0.25; done
# shellcheck disable=SC2086
at $spot
xdotool click --repeat 2 --delay 80 1
check "a selection in the terminal becomes the primary selection" until_ok bash -c "[ \"\$(xclip -o -selection primary 2>/dev/null)\" = copy-me-4711 ]"
xdotool key ctrl+shift+c
check "Ctrl+Shift+C copies the selection to the clipboard" until_ok bash -c "[ \"\$(xclip -o -selection clipboard 2>/dev/null)\" = copy-me-4711 ]"
check "and sends the shell no ^C" bash -c "[[ \"\$1\" != *'^C'* ]]" _ "$(screen_text)"
# A middle click pastes the primary selection, bracketed; the clipboard holds something else.
printf 'from-clipboard' | xclip -selection clipboard
printf 'from-primary' | xclip -selection primary
typed "printf '\\033[?2004h'; cat -v >middle"
sleep 0.5
at 400 300
xdotool click 2
# The selection is read before the text goes: Enter only once it is there.
for _ in $(seq 1 40); do [[ $(screen_text) == *from-primary* ]] && break; sleep 0.25; done
xdotool key Return
check "a middle click pastes the primary selection, bracketed" until_ok bash -c "[ \"\$(cat '$work/middle')\" = '^[[200~from-primary^[[201~' ]"
xdotool key ctrl+d
typed "printf '\\033[?2004h'; cat -v >shiftins"
sleep 0.5
xdotool key shift+Insert
# The clipboard is read before the text goes: Enter only once it is there.
for _ in $(seq 1 40); do [[ $(screen_text) == *from-clipboard* ]] && break; sleep 0.25; done
xdotool key Return
check "Shift+Insert pastes the clipboard, bracketed" until_ok bash -c "[ \"\$(cat '$work/shiftins')\" = '^[[200~from-clipboard^[[201~' ]"
xdotool key ctrl+d
typed "cat >ctrlc"
sleep 0.5
xdotool key ctrl+c
typed "echo alive >alive"
check "Ctrl+C alone reaches the shell" until_ok test -e "$work/alive"

echo "-- an idle terminal"
blink_seen() {  # both halves of the cursor's blink show within a few seconds
  local on=0 off=0 v
  for _ in $(seq 1 16); do
    v=$(ask "!!document.querySelector('.term-host.visible .cursor-blink-off')")
    [ "$v" = true ] && off=1
    [ "$v" = false ] && on=1
    [ $on = 1 ] && [ $off = 1 ] && return 0
    sleep 0.2
  done
  return 1
}
xdotool key space BackSpace
check "the focused terminal's cursor blinks" blink_seen
# The program's processes (the window, its web and network processes, the shell) over 10 s
# of a focused terminal with nothing to do, from the kernel's own counts.
ticks() {
  local p total=0
  for p in $app_pid $(descendants "$app_pid"); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
xdotool key space BackSpace
sleep 1
cost_over_10s() {  # the share of a core the program's processes used over the next 10 s
  local t0 t1
  t0=$(ticks)
  sleep 10
  t1=$(ticks)
  awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", d / hz / 10 * 100 }'
}
blinking=$(cost_over_10s)
echo "# focused terminal while its cursor blinks: $blinking % of a core over 10 s"
# The blink stops a while after the last key or output (cursor_blink.ts, as desktop
# terminals do); from then on an idle terminal should cost next to nothing.
sleep 6
check "the blink has stopped with the cursor shown" until_says false "!!document.querySelector('.term-host.visible .cursor-blink-off')"
# The web view's after-work of the last frames and keys (memory given back, its helper
# threads ending) goes on for up to 25 s, some tens of milliseconds once; what stays after
# it is the idle cost.
sleep 25
idle=$(cost_over_10s)
echo "# idle focused terminal: $idle % of a core over 10 s (load $(cut -d' ' -f1-3 /proc/loadavg))"
# Idle costs a tenth of that bound or less; busy neighbours on a CI machine add little, as
# these are the program's own ticks, not the wall clock's.
check "an idle focused terminal costs under 1 % of a core" awk -v v="$idle" 'BEGIN { exit !(v < 1) }'
check "and the terminal had the keyboard all along" test "$(ask "!!document.activeElement.closest('.term-host.visible')")" = true

echo "-- the keyboard after a file dialog"
js "window.quillo.call(window.quillo.methodId('ConnectionsAPI', 'ExportToDialog'), [false])"
dialog=""
check "the save dialog opens" until_ok dialog_of_main
[ -n "$dialog" ] && xdotool windowactivate --sync "$dialog" 2>/dev/null
xdotool key Escape
until_ok bash -c "! xdotool search --onlyvisible --name . 2>/dev/null | grep -qx '$dialog'"
typed "echo back >after-dialog"
check "keys reach the terminal after the dialog closes" until_ok test -e "$work/after-dialog"

echo "-- a desktop citizen"
# xprop prints the property's first sizes only (its length limit); the small ones lead.
check "the window carries the program's icon" bash -c "xprop -id '$win' _NET_WM_ICON | grep -aq 'Icon (48 x 48)'"
check "the window's class is the program's" bash -c "xprop -id '$win' WM_CLASS | grep -q '\"quillo\"'"
XDG_DATA_HOME="$work/xdg dir" bash "$top/scripts/install-desktop.sh" "$build/src/main/quillo" >/dev/null
entry="$work/xdg dir/applications/quillo.desktop"
check "the desktop entry is installed and valid" desktop-file-validate "$entry"
check "it starts the built window" grep -qxF "Exec=\"$(realpath -m "$build/src/main/quillo")\"" "$entry"
check "the icon is installed in the icon theme's places" test -s "$work/xdg dir/icons/hicolor/scalable/apps/quillo.svg" -a -s "$work/xdg dir/icons/hicolor/256x256/apps/quillo.png"

echo "-- the dark theme's select popups"
js "window.quillo.stores.settings.getState().setTheme('dark')"
js "window.quillo.stores.tabs.getState().openTab({ sessionId: '__settings__', title: 'settings', connectionId: '', kind: 'settings', status: 'connected' })"
until_says true "!!document.querySelector('.settings-page select')"
eval "$(xdotool getwindowgeometry --shell "$win" | sed -n 's/^X=/wx=/p; s/^Y=/wy=/p')"
# The colour of the pixel (x, y) of the window, as "r g b".
pixel() { import -window root -crop 1x1+"$((wx + $1))"+"$((wy + $2))" txt:- 2>/dev/null | sed -n 's/.*srgb(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p'; }
popup_dark() {  # the open popup under the first select is dark
  local box x y rgb dark=0 light=0 i
  box=$(ask "(() => { const r = document.querySelector('.settings-page select').getBoundingClientRect(); return Math.round(r.right - 14) + ' ' + Math.round(r.bottom); })()")
  read -r x y <<<"$box"
  # Down the popup's items: the chosen one is highlighted, the others show its background.
  for i in 10 20 30 40 50 60 70 80; do
    rgb=$(pixel "$x" "$((y + i))")
    read -r r g b <<<"$rgb"
    if [ $((r + g + b)) -lt 200 ]; then dark=$((dark + 1)); elif [ $((r + g + b)) -gt 560 ]; then light=$((light + 1)); fi
  done
  echo "# popup under the select: $dark dark and $light light samples"
  [ $dark -ge 3 ] && [ $light -eq 0 ]
}
open_select() {
  # shellcheck disable=SC2046
  at $(middle '.settings-page select')
  xdotool click 1
  sleep 1
}
open_select
check "in the dark theme a select's popup is dark" popup_dark
import -window root "$work/select-dark.png" && cp "$work/select-dark.png" "$artifacts/desktop-window-select-dark.png"
xdotool key Escape
js "window.quillo.stores.tabs.getState().closeTab('__settings__')"

echo "-- the page's own menus only"
js "window.quillo.stores.tabs.getState().setActive('')"
until_says true "document.querySelector('.term-host.visible') === null"
# A right click on the home screen: nothing at all draws there (or beside it).
at 700 600
shot() { import -window root -crop 400x400+"$((wx + 700))"+"$((wy + 600))" "$1"; }
eval "$(xdotool getwindowgeometry --shell "$win" | sed -n 's/^X=/wx=/p; s/^Y=/wy=/p')"
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }
shot "$work/before.png"
for _ in $(seq 1 20); do sleep 0.25; shot "$work/still.png"; same "$work/before.png" "$work/still.png" && break; cp "$work/still.png" "$work/before.png"; done
xdotool click 3
sleep 1
shot "$work/after.png"
check "no browser menu opens outside the terminals" same "$work/before.png" "$work/after.png"
xdotool key Escape F5 ctrl+r
sleep 1
check "the reload keys leave the page as it is" test "$(ask "window.__marker")" = "first page"
check "the shell of the first page still runs" kill -0 "$shell_pid"
js "location.reload()"
check "a reloaded page ends the shell the first page opened" until_ok bash -c "! kill -0 $shell_pid 2>/dev/null"
shell_pid=""
# A call sent while the new page still loads is lost with the old one: ask again until it answers.
check "the new page answers" until_says undefined "String(window.__marker)"

# The page's web process ends (killed here; a crash or the memory limit does the same).
xdotool key ctrl+t
rm -f "$work/shell.pid"
for _ in $(seq 1 60); do [[ $(screen_text) == *'#'* || $(screen_text) == *'$'* ]] && break; sleep 0.25; done
typed "cd $work && echo \$\$ >shell.pid"
until_ok test -s "$work/shell.pid"
shell_pid=$(cat "$work/shell.pid")
killed=0
for p in $(descendants "$app_pid"); do
  [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKitWebProces* ]] && kill -KILL "$p" && killed=$((killed + 1))
done
check "the page's web process is found" test "$killed" -gt 0
check "when the page's web process ends, the shell its page opened ends" until_ok bash -c "! kill -0 $shell_pid 2>/dev/null"
shell_pid=""
page_back() { [ "$(ask "typeof window.quillo.stores")" = object ]; }
check "and the page comes back" until_ok page_back

echo "-- edges with a browser tab shown"
port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/http.log" | head -1)
js "window.quillo.stores.tabs.getState().openTab({ sessionId: 'b1', title: 'b', connectionId: '', kind: 'browser', status: 'connected', url: 'http://127.0.0.1:$port/green.html' })"
green() { [ "$(import -window "$win" -crop 1x1+640+500 txt:- 2>/dev/null | sed -n 's/.*\(srgb([0-9,]*)\).*/\1/p')" = 'srgb(0,200,0)' ]; }
check "the browser pane shows" until_ok green
# drag EDGE-X EDGE-Y DX DY: a press on the edge, a move, a release.
drag() {
  at "$1" "$2"
  xdotool mousedown 1
  xdotool mousemove_relative -- "$3" "$4"
  sleep 0.3
  xdotool mousemove_relative -- 1 1
  sleep 0.3
  xdotool mouseup 1
}
for edge in left right bottom; do
  before=$(geometry)
  w=${before%x*} h=${before#*x}
  case $edge in
    left) drag 2 400 -60 0; want="$((w + 59))x$h" ;;
    right) drag $((w - 2)) 400 -60 0; want="$((w - 59))x$h" ;;
    bottom) drag 500 $((h - 2)) 0 -60; want="${w}x$((h - 59))" ;;
  esac
  check "the $edge edge resizes over the browser pane ($before -> $want)" until_ok sized "$want"
done
import -window root "$work/edges.png" && cp "$work/edges.png" "$artifacts/desktop-window-edges.png"

echo "-- double click on the tab strip"
js "window.quillo.stores.tabs.getState().setActive('')"
before=$(geometry)
# A point of the strip that only drags: no tab, button or other control under it.
strip_x() {
  ask "(() => { for (let x = 200; x < innerWidth - 200; x += 10) { const el = document.elementFromPoint(x, 20); if (el && el.closest('[data-drag-region]') && !el.closest('button, input, a, [data-no-drag]')) return x; } return ''; })()"
}
sx=$(strip_x)
at "$sx" 20
xdotool click --repeat 2 --delay 80 1
check "a double click maximises" until_ok sized 1600x1000
check "the button then offers to restore" until_says restore "document.querySelector('.window-buttons button:nth-child(2)').getAttribute('data-win')"
# Past the double-click time, so these two clicks are a pair of their own.
sleep 1
at "$sx" 20
xdotool click --repeat 2 --delay 80 1
check "a second double click restores" until_ok sized "$before"
check "the button offers to maximise again" until_says maximise "document.querySelector('.window-buttons button:nth-child(2)').getAttribute('data-win')"

echo "-- file dialogs"
# The save dialog of the connections export: attached to the main window, starting at home.
js "window.quillo.call(window.quillo.methodId('ConnectionsAPI', 'ExportToDialog'), [false])"
dialog=""
check "the save dialog is attached to the main window" until_ok dialog_of_main
[ -n "$dialog" ] && xdotool windowactivate --sync "$dialog" 2>/dev/null
xdotool key Return
check "it starts in the home folder, not the folder the program started in" until_ok test -s "$HOME/quillo-connections.json"

echo close >&3
exec 3>&-
for _ in $(seq 1 80); do
  state=$(awk '{print $3}' "/proc/$app_pid/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ] && break
  sleep 0.25
done
wait "$app_pid"
check "the window closes and exits 0" [ $? -eq 0 ]
if [ $fail -ne 0 ]; then
  echo "desktop window: stderr of the test window:"; tail -20 "$work/err"
fi
exit $fail
