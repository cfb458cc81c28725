#!/usr/bin/env bash
# Builds the pages (web/dist) with the VITE_* settings of the environment (scripts/build.sh exports
# the build's), only when their sources, dependencies or settings changed since the last build:
# the files of web/ and of the face model's tools, but not what the page build itself writes into
# web/ (dist/ and the face detector's public/mediapipe/), which would make the next run build
# again. The hash of the last build is kept in web/dist/.tarnwell-build-stamp.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f web/package.json ] || exit 0
stamp="web/dist/.tarnwell-build-stamp"
sum=$( { find web tools/face-model \( -path web/node_modules -o -path web/dist -o -path web/public/mediapipe \) -prune \
           -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum; { env | LC_ALL=C grep '^VITE_' || true; } | LC_ALL=C sort; } |
       sha256sum | cut -d' ' -f1)
if [ ! -f web/dist/index.html ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
  echo "build: building the pages (their sources or settings changed)"
  (cd web && npm run --silent build)
  echo "$sum" > "$stamp"
fi
