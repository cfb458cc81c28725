#!/usr/bin/env bash
# Benchmarks of the shell (not tests): the real binary under Xvfb, driven through WebKitWebDriver.
#   bench/run.sh            command round trip page -> native -> page, 10,000 calls, against a bare
#                           WebKitGTK window answering the same messages (bench-minimal-webview)
# Runs in a private network namespace (only loopback inside), as every run of the real app does.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
if [ "${TARNWELL_BENCH_NETNS:-}" != 1 ]; then
  cmake --build "$BUILD_DIR" --target tarnwell bench-minimal-webview >/dev/null
  ns=(unshare -n)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -rn)
  exec "${ns[@]}" env TARNWELL_BENCH_NETNS=1 TARNWELL_BUILD_DIR="$BUILD_DIR" \
    sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
export TARNWELL_BINARY="${TARNWELL_BINARY:-$BUILD_DIR/tarnwell}"
export TARNWELL_BUILD_DIR="$BUILD_DIR"
[ -x "$TARNWELL_BINARY" ] || { echo "bench: $TARNWELL_BINARY is not built" >&2; exit 1; }
bash tests/e2e/with-display.sh node bench/roundtrip.mjs
