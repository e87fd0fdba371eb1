#!/usr/bin/env bash
# Installs what the build, the app and the tests need on Debian 12. Idempotent: when every
# package and the interface's node_modules are present it only checks and returns.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libssh-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  googletest libgtest-dev libgmock-dev
  xvfb xauth dbus-x11 xdotool x11-xkb-utils ibus ibus-gtk3 ibus-libpinyin
  openssh-server openssh-client openssh-sftp-server tmux sqlite3 python3 python3-bcrypt python3-gi gir1.2-gtk-3.0
  fonts-wqy-microhei fonts-noto-core fonts-noto-mono fonts-noto-cjk fonts-noto-color-emoji
  python3-pyftpdlib python3-openssl vsftpd
  clang-14 libclang-rt-14-dev lld
  ca-certificates curl xdg-utils openssl
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from another repository with npm built in; only add Debian's when absent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface's packages, pinned by package-lock.json.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$ROOT/ui/package-lock.json" ]; then
  stamp="$ROOT/ui/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || [ "$ROOT/ui/package-lock.json" -nt "$stamp" ]; then
    (cd "$ROOT/ui" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
