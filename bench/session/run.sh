#!/usr/bin/env bash
# The focus session's attack phase with the camera on (the real app against the demo services)
# against a bare WebKitGTK window running only the same face detector on the same mock camera:
# processor time, resident and unique memory, frames analysed. See session.mjs and bench/README.md.
#
#   bench/session/run.sh                              # uses ./build and web/dist
#   WARMUP=20 MEASURE=60 ROUNDS=1 bench/session/run.sh
#   REFERENCE_CAMERA=any bench/session/run.sh         # the reference takes the camera's default size
#   SIDES=reference bench/session/run.sh              # one side alone (no ratio)
#   WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 bench/session/run.sh   # both paint through OpenGL
#
# Runs in a private network namespace (the demo services use fixed ports) under a private Xvfb
# display and session bus. The last line is one JSON object (bench/all.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac

if [ "${TARNWELL_BENCH_NETNS:-}" != 1 ]; then
  TARNWELL_BUILD_DIR="$BUILD_DIR" exec bash bench/in-rig.sh tarnwell bench-minimal-webview -- bash "$0" "$@"
fi

# The end-to-end helpers take the build folder relative to the repository.
TARNWELL_BUILD_DIR="$(realpath --relative-to="$PWD" "$BUILD_DIR")" exec node bench/session/session.mjs
