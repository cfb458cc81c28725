#!/usr/bin/env bash
# What each page of `main` costs the processor while nothing changes on it (the real app against
# the demo services), against the dashboard measured in the same run. See rest.mjs and
# bench/README.md.
#
#   bench/rest/run.sh                     # uses ./build and web/dist
#   SETTLE=8 MEASURE=12 bench/rest/run.sh
#
# Runs in a private network namespace (the demo services use fixed ports) under a private Xvfb
# display and session bus. The last line is one JSON object (bench/all.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac

if [ "${TARNWELL_BENCH_NETNS:-}" != 1 ]; then
  TARNWELL_BUILD_DIR="$BUILD_DIR" exec bash bench/in-rig.sh tarnwell -- bash "$0" "$@"
fi

# The end-to-end helpers take the build folder relative to the repository.
TARNWELL_BUILD_DIR="$(realpath --relative-to="$PWD" "$BUILD_DIR")" exec node bench/rest/rest.mjs
