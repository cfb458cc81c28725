#!/usr/bin/env bash
# End-to-end tests: the real tarnwell binary under Xvfb, driven by WebKitWebDriver from
# `node --test`. Starts its own X server and private D-Bus session and removes them afterwards.
#   tests/e2e/run.sh                  every *.test.mjs
#   tests/e2e/run.sh shell.test.mjs   chosen files (relative to tests/e2e)
set -euo pipefail
cd "$(dirname "$0")"
E2E_DIR="$PWD"
ROOT="$(cd ../.. && pwd)"
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
export TARNWELL_BINARY="${TARNWELL_BINARY:-$BUILD_DIR/tarnwell}"

for tool in Xvfb WebKitWebDriver dbus-run-session node; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$TARNWELL_BINARY" ] || { echo "e2e: $TARNWELL_BINARY is not built" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-e2e.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -auth /dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "e2e: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "e2e: Xvfb did not report a display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

if [ "$#" -gt 0 ]; then files=("$@"); else files=(*.test.mjs); fi
# One private session bus for the whole run (no autolaunched buses left behind).
dbus-run-session -- node --test --test-concurrency=1 "${files[@]}"
