#!/usr/bin/env bash
# Runs the demo cloud's tests with node's test runner. Installs the npm dependencies from the
# lockfile first when they are missing (scripts/setup.sh normally did that already).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/ws ] || [ ! -d node_modules/pusher-js ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test test/
