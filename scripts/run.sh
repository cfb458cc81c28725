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
  ready_file=$(mktemp -u "${TMPDIR:-/tmp}/tarnwell-demo-ready.XXXXXX")
  # The coach's catalogue models are made on their first download with the model generator.
  node tools/demo-cloud/server.mjs --quiet --ready-file "$ready_file" --model-gen "$BUILD_DIR/tools/model-gen/tarnwell-model-gen" &
  demo_pid=$!
  trap 'kill "$demo_pid" 2>/dev/null || true; rm -f "$ready_file"' EXIT
  # The updater reads the demo's release feed and trusts the demo's release key (made in its
  # state folder at first start) unless told otherwise.
  for _ in $(seq 100); do [ -s "$ready_file" ] && break; sleep 0.1; done
  if [ -s "$ready_file" ]; then
    export TARNWELL_UPDATER_ENDPOINT="${TARNWELL_UPDATER_ENDPOINT:-$(node -e 'const r=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));process.stdout.write(r.urls.backend+"/releases/linux/latest.json")' "$ready_file")}"
    export TARNWELL_UPDATER_PUBKEY="${TARNWELL_UPDATER_PUBKEY:-$(node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).updater_public_key)' "$ready_file")}"
  else
    echo "run: the demo services did not report ready; the updater stays without a feed" >&2
  fi
  # The demo account platform's client secret is a public demo value kept in its fixture.
  if [ -z "${TARNWELL_OAUTH_CLIENT_SECRET:-}" ]; then
    TARNWELL_OAUTH_CLIENT_SECRET=$(node -e 'process.stdout.write(require("./tools/demo-cloud/fixtures/demo.json").oauth.client_secret)')
    export TARNWELL_OAUTH_CLIENT_SECRET
  fi
fi
"$BUILD_DIR/tarnwell" "$@"
