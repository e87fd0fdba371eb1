#!/usr/bin/env bash
# End-to-end suite: the real window under Xvfb, driven by WebKitWebDriver. It drives tarnwick-e2e,
# the app plus the hooks tests need; the app itself is started to check it has none of them.
#   bash tests/e2e/run.sh <build dir> [--only NAME] [--keep-logs]
set -uo pipefail
BUILD_DIR="${1:-build}"
shift || true
exec python3 "$(dirname "$0")/e2e.py" --binary "$BUILD_DIR/tarnwick-e2e" --app "$BUILD_DIR/tarnwick" "$@"
