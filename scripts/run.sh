#!/usr/bin/env bash
# Set up, build and start Tarnwell. Unless TARNWELL_NO_DEMO=1, the local demo services (backend,
# OKR service, account platform, Slack, realtime) run on loopback for as long as the app does;
# the default build points at them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
# tarnwellhq: addresses open this build (the desktop entry of the deep links).
bash scripts/register-deep-link.sh "$BUILD_DIR/tarnwell" || echo "run: could not register the tarnwellhq: handler" >&2

if [ "${TARNWELL_NO_DEMO:-}" != "1" ]; then
  # The coach's catalogue models are made on their first download with the model generator.
  node tools/demo-cloud/server.mjs --quiet --model-gen "$BUILD_DIR/tools/model-gen/tarnwell-model-gen" &
  demo_pid=$!
  trap 'kill "$demo_pid" 2>/dev/null || true' EXIT
  # The demo account platform's client secret is a public demo value kept in its fixture.
  if [ -z "${TARNWELL_OAUTH_CLIENT_SECRET:-}" ]; then
    TARNWELL_OAUTH_CLIENT_SECRET=$(node -e 'process.stdout.write(require("./tools/demo-cloud/fixtures/demo.json").oauth.client_secret)')
    export TARNWELL_OAUTH_CLIENT_SECRET
  fi
fi
"$BUILD_DIR/tarnwell" "$@"
