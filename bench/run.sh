#!/usr/bin/env bash
# Benchmarks of the shell (not tests): the real binary under Xvfb, driven through WebKitWebDriver.
#   bench/run.sh            command round trip page -> native -> page, 10,000 calls
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
export TARNWELL_BINARY="${TARNWELL_BINARY:-$BUILD_DIR/tarnwell}"
[ -x "$TARNWELL_BINARY" ] || { echo "bench: $TARNWELL_BINARY is not built" >&2; exit 1; }
bash tests/e2e/with-display.sh node bench/roundtrip.mjs
