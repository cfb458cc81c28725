#!/usr/bin/env bash
# End-to-end tests: the real tarnwell binary under Xvfb, driven by WebKitWebDriver from
# `node --test`. Starts its own X server and private D-Bus session and removes them afterwards.
#   tests/e2e/run.sh                  every *.test.mjs
#   tests/e2e/run.sh shell.test.mjs   chosen files (relative to tests/e2e)
set -euo pipefail
cd "$(dirname "$0")"

# The demo cloud, the sign-in listener and the blocking servers use fixed loopback ports: each run
# gets a private network namespace (only its own loopback) when it may make one, so parallel runs
# never meet. It also gets a PID namespace of its own (with its own /proc): the tests that send
# signals to the app can reach nothing outside the run, and whatever a run leaves behind ends with
# it. TARNWELL_E2E_NETNS=0 runs in the caller's network.
if [ "${TARNWELL_E2E_NETNS:-}" != 0 ] && [ "${TARNWELL_E2E_IN_NETNS:-}" != 1 ] && [ "$(id -u)" -eq 0 ] \
  && command -v unshare >/dev/null && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  export TARNWELL_E2E_IN_NETNS=1
  pid_ns=()
  if unshare --pid --fork --mount-proc true 2>/dev/null; then pid_ns=(--pid --fork --mount-proc --kill-child); fi
  exec unshare -n "${pid_ns[@]}" sh -c 'ip link set lo up && exec bash "$0" "$@"' "$PWD/run.sh" "$@"
fi
if [ "${TARNWELL_E2E_IN_NETNS:-}" != 1 ]; then
  echo "e2e: no private network namespace (needs root and unshare); tests with fixed ports may meet other runs" >&2
fi
E2E_DIR="$PWD"
ROOT="$(cd ../.. && pwd)"
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
export TARNWELL_BINARY="${TARNWELL_BINARY:-$BUILD_DIR/tarnwell}"

for tool in WebKitWebDriver node; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$TARNWELL_BINARY" ] || { echo "e2e: $TARNWELL_BINARY is not built" >&2; exit 1; }

if [ "$#" -gt 0 ]; then files=("$@"); else files=(*.test.mjs); fi
# A test that hangs fails after five minutes instead of holding the whole run.
bash "$E2E_DIR/with-display.sh" node --test --test-concurrency=1 --test-timeout=300000 "${files[@]}"
