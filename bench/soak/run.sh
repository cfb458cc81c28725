#!/usr/bin/env bash
# The attack phase held for a long time: the real app under Xvfb with WebKit's mock camera, against
# the demo cloud, joined to a live session and left in its attack phase; records whether a web
# process died (and how the app answered). Not part of bench/all.sh: one run takes MINUTES.
#   bench/soak/run.sh                       # 25 minutes, painting as the app chooses
#   PAINTING=gl MINUTES=25 bench/soak/run.sh  # WebKit's own (OpenGL) painting, for comparison
#   OUT=/tmp/soak-1.json bench/soak/run.sh  # the summary also as a file
# Runs in a private network and PID namespace (the demo cloud's fixed ports), like the e2e tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
if [ "${TARNWELL_SOAK_NETNS:-}" != 1 ]; then
  [ -x "$BUILD_DIR/tarnwell" ] || { echo "soak: $BUILD_DIR/tarnwell is not built" >&2; exit 1; }
  [ -f web/dist/index.html ] || { echo "soak: web/dist is not built" >&2; exit 1; }
  # A run takes long: it runs a copy of the program (the build's helpers beside it) and of the
  # pages, so a rebuild meanwhile does not change what runs.
  snapshot="$(mktemp -d /tmp/tarnwell-soak-bin.XXXXXX)"
  trap 'rm -rf "$snapshot"' EXIT
  cp "$BUILD_DIR/tarnwell" "$snapshot/tarnwell"
  cp -r web/dist "$snapshot/web-dist"
  for entry in "$BUILD_DIR"/*; do
    [ "$(basename "$entry")" = tarnwell ] || ln -s "$entry" "$snapshot/$(basename "$entry")"
  done
  ns=(unshare -n --pid --fork --mount-proc --kill-child)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -rn --pid --fork --mount-proc --kill-child)
  "${ns[@]}" env TARNWELL_SOAK_NETNS=1 TARNWELL_BINARY="$snapshot/tarnwell" \
    TARNWELL_SOAK_PAGES="$snapshot/web-dist" TARNWELL_BUILD_DIR="$BUILD_DIR" \
    sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  exit
fi
bash tests/e2e/with-display.sh node bench/soak/attack-soak.mjs
