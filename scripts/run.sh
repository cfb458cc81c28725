#!/usr/bin/env bash
# Set up, build and start Tarnwell (with the local demo services as its backend).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
exec "$BUILD_DIR/tarnwell" "$@"
