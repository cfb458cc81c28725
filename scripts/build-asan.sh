#!/usr/bin/env bash
# The sanitized build: every native target built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, with the libFuzzer targets of fuzz/, in build-asan (scripts/test.sh
# runs its tests). Run scripts/build.sh first: it installs the packages and builds llama.cpp,
# which this build links as it is (not sanitized).
set -euo pipefail
cd "$(dirname "$0")/.."
LLAMA_DIR=$(bash scripts/llama.sh)
BUILD_DIR="${TARNWELL_ASAN_BUILD_DIR:-build-asan}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWELL_LLAMA_DIR="$LLAMA_DIR" -DTARNWELL_SANITIZE=address,undefined -DTARNWELL_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${TARNWELL_JOBS:-$(nproc)}"
