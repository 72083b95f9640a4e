#!/usr/bin/env bash
# scripts/install-desktop.sh [PROGRAM] — makes quillo a desktop citizen for this user: a
# desktop entry (menus, docks, launchers) and the program's icon in the freedesktop places
# under $XDG_DATA_HOME (else ~/.local/share). PROGRAM is what the entry starts, the built
# desktop window by default. Run again after moving the checkout; it replaces its own files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath -m "${1:-$top/build/src/main/quillo}")
data=${XDG_DATA_HOME:-$HOME/.local/share}

install -Dm644 "$top/frontend/public/quillo.svg" "$data/icons/hicolor/scalable/apps/quillo.svg"
install -Dm644 "$top/frontend/public/quillo-256.png" "$data/icons/hicolor/256x256/apps/quillo.png"

# One quoted argument of Exec: \ " ` $ escaped inside the quotes, then every \ doubled
# again, as the entry's string type asks.
exec_arg() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//\`/\\\`}; s=${s//\$/\\\$}
  s=${s//\\/\\\\}
  printf '"%s"' "$s"
}
entry=$data/applications/quillo.desktop
mkdir -p "$(dirname "$entry")"
tmp=$(mktemp "$entry.XXXXXX")
cat >"$tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=quillo
GenericName=SSH terminal
GenericName[zh_CN]=SSH 终端
Comment=SSH terminal with files, containers, databases and an AI assistant
Comment[zh_CN]=带文件、容器、数据库和 AI 助手的 SSH 终端
Exec=$(exec_arg "$program")
TryExec=$program
Icon=quillo
Terminal=false
Categories=System;TerminalEmulator;Network;RemoteAccess;
Keywords=ssh;sftp;terminal;docker;database;
StartupNotify=true
StartupWMClass=quillo
DESKTOP
chmod 644 "$tmp"
mv -f "$tmp" "$entry"
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true
echo "quillo: desktop entry $entry"
