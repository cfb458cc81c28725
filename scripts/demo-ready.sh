#!/usr/bin/env bash
# Starts the local demo services (tools/demo-cloud) once, on free ports, with their default state
# folder ($TARNWELL_DEMO_STATE_DIR when set), prints their ready description (JSON: the CA certificate's path, the updater's public
# key, the state folder, ...) on standard output and stops them. scripts/root-ca.sh and the build
# settings (cmake/build_settings.cmake) read it. Their first start makes the demo root CA and the
# release signing key in that state folder; their secret keys never leave it.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
node tools/demo-cloud/server.mjs --quiet --ready-file "$work/ready.json" \
  --backend-port 0 --realtime-port 0 --okr-port 0 --account-port 0 --slack-port 0 --control-port 0 \
  >/dev/null 2>"$work/stderr" &
pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/ready.json" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/ready.json" ]; then
  echo "the demo cloud did not start:" >&2
  cat "$work/stderr" >&2
  exit 1
fi
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""
cat "$work/ready.json"
