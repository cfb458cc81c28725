#!/usr/bin/env bash
# Runs a benchmark's command where the real app runs in the benchmarks: after building the given
# targets (and the pages, web/dist, when they are missing), in a private network namespace (only
# loopback; the demo services use fixed ports) under a private Xvfb display and session bus
# (tests/e2e/with-display.sh). TARNWELL_BUILD_DIR (absolute) and TARNWELL_BENCH_NETNS=1 are set
# for the command.
#
#   bench/in-rig.sh TARGET... -- COMMAND [ARG...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
targets=()
while [ "$#" -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
[ "${1:-}" = -- ] || { echo "usage: bench/in-rig.sh TARGET... -- COMMAND [ARG...]" >&2; exit 2; }
shift
cmake --build "$BUILD_DIR" --target "${targets[@]}" >/dev/null
if [ ! -f web/dist/index.html ]; then
  echo "bench: building the pages (web/dist)" >&2
  (cd web && npm run --silent build) >/dev/null
fi
ns=(unshare -n)
[ "$(id -u)" -ne 0 ] && ns=(unshare -rn)
exec "${ns[@]}" env TARNWELL_BENCH_NETNS=1 TARNWELL_BUILD_DIR="$BUILD_DIR" \
  sh -c 'ip link set lo up && exec bash tests/e2e/with-display.sh "$0" "$@"' "$@"
