#!/usr/bin/env bash
# Set up, then build the native core, the shell, the tools and the pages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# llama.cpp: built once per machine into a cache outside the clone (minutes the first time,
# instant afterwards); prints its install prefix.
LLAMA_DIR=$(bash scripts/llama.sh)

BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
# ccache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DTARNWELL_LLAMA_DIR="$LLAMA_DIR" >/dev/null
# TARNWELL_JOBS limits the compile jobs (default: one per core).
cmake --build "$BUILD_DIR" -j "${TARNWELL_JOBS:-$(nproc)}"
# The root certificate in the resource folder (the demo services' CA unless TARNWELL_ROOT_CA names one).
bash scripts/root-ca.sh
# The pages, rebuilt only when their sources, dependencies or VITE_* settings changed.
if [ -f web/package.json ]; then
  stamp="web/dist/.tarnwell-build-stamp"
  sum=$( { find web -path web/node_modules -prune -o -path web/dist -prune -o -type f -print0 |
             LC_ALL=C sort -z | xargs -0 sha256sum; { env | LC_ALL=C grep '^VITE_' || true; } | LC_ALL=C sort; } |
         sha256sum | cut -d' ' -f1)
  if [ ! -f web/dist/index.html ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    (cd web && npm run --silent build)
    echo "$sum" > "$stamp"
  fi
fi
