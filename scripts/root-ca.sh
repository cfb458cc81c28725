#!/usr/bin/env bash
# Places the root certificate that the app asks the user to trust, as the app reads it:
#   <resource folder>/resources/certificates/ca.crt
#
#   scripts/root-ca.sh [DEMO_READY_JSON]
#
# The resource folder is $TARNWELL_RESOURCE_DIR, else resources/ of this tree (what a run from a
# build folder uses, see src/paths.hpp). The certificate is the file $TARNWELL_ROOT_CA when set
# (a release's own root), else the local demo services' CA: the demo cloud makes it at its first
# start in its state folder. Where that is comes from their ready description: DEMO_READY_JSON
# when that file exists (scripts/build.sh passes the one its configuration read, see
# cmake/build_settings.cmake), else they are started once here (scripts/demo-ready.sh).
# Only the certificate is copied; the CA key stays in the demo cloud's private state folder.
set -euo pipefail
ready_file="${1:-}"
case "$ready_file" in "" | /*) ;; *) ready_file="$PWD/$ready_file" ;; esac
cd "$(dirname "$0")/.."
res="${TARNWELL_RESOURCE_DIR:-$PWD/resources}"
dest="$res/resources/certificates/ca.crt"

src="${TARNWELL_ROOT_CA:-}"
if [ -z "$src" ]; then
  if [ -n "$ready_file" ] && [ -f "$ready_file" ]; then
    ready=$(cat "$ready_file")
  else
    ready=$(bash scripts/demo-ready.sh) || { echo "root-ca: the demo cloud did not start" >&2; exit 1; }
  fi
  src=$(printf '%s' "$ready" | node -e 'let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => process.stdout.write(JSON.parse(t).ca_certificate))')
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
