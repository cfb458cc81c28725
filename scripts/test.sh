#!/usr/bin/env bash
# Set up, build, and run every test: native (ctest, also sanitized, with fuzz regression runs),
# demo cloud, page logic (vitest), end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"

echo "== native tests (ctest)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

# The same native tests built with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (any report fails its test), then short libFuzzer runs of the parsers that read outside input
# (fuzz/). The installed-layout test is left to the plain build.
ASAN_DIR="${TARNWELL_ASAN_BUILD_DIR:-build-asan}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
echo "== sanitized build (clang, AddressSanitizer + UndefinedBehaviorSanitizer, $ASAN_DIR)"
t0=$SECONDS
bash scripts/build-asan.sh
t1=$SECONDS
echo "== native tests under the sanitizers (ctest)"
ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$(nproc)" -LE '^(install|fuzz)$'
t2=$SECONDS
echo "== fuzz regression runs (seed corpus, then a few seconds of fuzzing per parser)"
ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$(nproc)" -L '^fuzz$'
t3=$SECONDS
echo "sanitized build $((t1 - t0)) s, sanitized tests $((t2 - t1)) s, fuzz runs $((t3 - t2)) s"

# --- demo cloud (tools/demo-cloud) ---
echo "== demo cloud tests (node)"
bash tools/demo-cloud/run-tests.sh
# --- end demo cloud ---

if [ -f web/package.json ]; then
  echo "== page tests (vitest)"
  (cd web && npx vitest run)
fi

if [ -f tests/e2e/run.sh ]; then
  echo "== end-to-end tests"
  bash tests/e2e/run.sh
fi
