#!/usr/bin/env bash
# Registers the app and its launch-link schemes (tarnwick://, ruvex://) for the current user only:
# writes tarnwick.desktop into the user's applications folder with Exec pointing at the given binary,
# and the app's icon into the user's icon theme folder (the entry names it "tarnwick").
#   bash packaging/install-desktop-file.sh <path to tarnwick>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BINARY="$(realpath "${1:?usage: install-desktop-file.sh <path to tarnwick>}")"
APPS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$APPS"

# Exec takes a quoted argument (\" \` \$ \\ escaped inside the quotes), the entry's value escapes
# backslashes once more, and a literal % is written %%.
python3 - "$HERE/tarnwick.desktop.in" "$APPS/tarnwick.desktop" "$BINARY" <<'PY'
import os, sys
template, target, binary = sys.argv[1:]
quoted = '"' + "".join("\\" + c if c in '"`$\\' else c for c in binary) + '"'
value = quoted.replace("\\", "\\\\").replace("%", "%%")
with open(template) as f:
    text = f.read().replace("@EXEC@", value)
tmp = target + ".tmp"
with open(tmp, "w") as f:
    f.write(text)
os.replace(tmp, target)
PY

ICON_THEME="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor"
for entry in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png scalable:icon.svg; do
  size="${entry%%:*}" file="${entry#*:}"
  mkdir -p "$ICON_THEME/$size/apps"
  install -m 644 "$HERE/icons/$file" "$ICON_THEME/$size/apps/tarnwick.${file##*.}"
done
if command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -t "$ICON_THEME" 2>/dev/null || true
fi

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$APPS" || true
fi
echo "installed $APPS/tarnwick.desktop"
