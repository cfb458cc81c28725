#!/usr/bin/env bash
# Places the root certificate that the app asks the user to trust, as the app reads it:
#   <resource folder>/resources/certificates/ca.crt
# The resource folder is $TARNWELL_RESOURCE_DIR, else resources/ of this tree (what a run from a
# build folder uses, see src/paths.hpp). The certificate is the file $TARNWELL_ROOT_CA when set
# (a release's own root), else the local demo services' CA: the demo cloud makes it at its first
# start in its state folder, so it is started once here (on free ports) to learn where that is.
# Only the certificate is copied; the CA key stays in the demo cloud's private state folder.
set -euo pipefail
cd "$(dirname "$0")/.."
res="${TARNWELL_RESOURCE_DIR:-$PWD/resources}"
dest="$res/resources/certificates/ca.crt"

src="${TARNWELL_ROOT_CA:-}"
if [ -z "$src" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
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
    kill "$pid" 2>/dev/null || true
    echo "root-ca: the demo cloud did not start:" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  src=$(node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).ca_certificate)' "$work/ready.json")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
fi

if ! grep -q -- "-----BEGIN CERTIFICATE-----" "$src"; then
  echo "root-ca: $src holds no PEM certificate" >&2
  exit 1
fi
if grep -q -- "PRIVATE KEY" "$src"; then
  echo "root-ca: $src holds a private key; give the certificate alone" >&2
  exit 1
fi
mkdir -p "$(dirname "$dest")"
if ! cmp -s "$src" "$dest"; then
  install -m 644 "$src" "$dest.tmp"
  mv -f "$dest.tmp" "$dest"
  echo "root-ca: $dest <- $src"
fi
