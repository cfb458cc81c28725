#!/usr/bin/env bash
# Set up, then build the native core, the shell, the tools and the pages.
#   scripts/build.sh [-DTARNWELL_API_URL=https://api.example.com ...]
# Arguments go to CMake: the build settings (cmake/build_settings.cmake) are CMake cache values,
# and the pages are built with the VITE_* values CMake derives from them, so the program and the
# pages always talk to the same services.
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
  -DTARNWELL_LLAMA_DIR="$LLAMA_DIR" "$@" >/dev/null
# TARNWELL_JOBS limits the compile jobs (default: one per core); TARNWELL_BUILD_TARGET builds one
# target instead of everything (the run command builds `app`: no test programs, no benchmarks).
cmake --build "$BUILD_DIR" -j "${TARNWELL_JOBS:-$(nproc)}" ${TARNWELL_BUILD_TARGET:+--target "$TARNWELL_BUILD_TARGET"}
# The root certificate in the resource folder (the demo services' CA unless TARNWELL_ROOT_CA names
# one), found through the demo services' answer that the configuration just read.
bash scripts/root-ca.sh "$BUILD_DIR/generated/demo-ready.json"
# The pages' settings: the VITE_* values CMake wrote from its cache. One set in the environment
# that says otherwise is refused rather than built into pages that would talk to other services.
while IFS= read -r line; do
  [ -n "$line" ] || continue
  name=${line%%=*}
  value=${line#*=}
  if [ -n "${!name+set}" ] && [ "${!name}" != "$value" ]; then
    echo "build: $name=${!name} is set in the environment, but the build setting gives \"$value\"." >&2
    echo "build: the program and the pages take it from CMake: pass -DTARNWELL_${name#VITE_}=... to scripts/build.sh (see cmake/build_settings.cmake)." >&2
    exit 1
  fi
  export "$line"
done <"$BUILD_DIR/generated/pages.env"
# The pages, rebuilt only when their sources, dependencies or VITE_* settings changed.
bash scripts/build-pages.sh
