#!/usr/bin/env bash
# Runs a command with a private Xvfb display and a private D-Bus session bus, and removes both
# afterwards: with-display.sh COMMAND [ARG...]
set -euo pipefail
command -v Xvfb >/dev/null || { echo "Xvfb is missing (run scripts/setup.sh)" >&2; exit 1; }
command -v dbus-run-session >/dev/null || { echo "dbus-run-session is missing (run scripts/setup.sh)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-e2e.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

# Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
exec 3>"$work/display"
# -noreset: the server must not reset when its last client leaves, or a program started right after
# another one ended can find it mid-reset (refused, or hanging in its first request).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset -auth /dev/null >"$work/xvfb.log" 2>&1 &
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

# Services the private bus starts on demand (keyring, accessibility) get a throw-away home too.
mkdir -p "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state"
# One private session bus for the whole run (no autolaunched buses left behind), with no services
# started on demand.
dbus-run-session --config-file="$(cd "$(dirname "$0")" && pwd)/session-bus.conf" -- "$@"
