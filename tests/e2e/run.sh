#!/usr/bin/env bash
# End-to-end suite: the real window under Xvfb, driven by WebKitWebDriver.
#   bash tests/e2e/run.sh <build dir> [--only NAME] [--keep-logs]
set -uo pipefail
BUILD_DIR="${1:-build}"
shift || true
exec python3 "$(dirname "$0")/e2e.py" --binary "$BUILD_DIR/tarnwick" "$@"
