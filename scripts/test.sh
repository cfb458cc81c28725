#!/usr/bin/env bash
# Set up, build, and run every test: native (ctest), page logic (vitest), end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"

echo "== native tests (ctest)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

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
