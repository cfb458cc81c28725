#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a buildable state. Idempotent: when everything is already
# there it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

mapfile -t wanted < <(grep -v '^\s*#' scripts/packages.txt | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Another package manager run (an unattended upgrade, a second checkout's set-up) holds the dpkg
  # lock for a while: wait for it instead of failing.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi

# The pages' build tools and the demo services need Node.js 20.19 or later; Debian 12's own nodejs
# is 18. An older Node gets the npm registry's `node` package (Node 20 for this machine) in
# /usr/local, which comes before /usr/bin on the search path.
node_new_enough() {
  node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}
if ! node_new_enough; then
  echo "setup: Node.js $(node --version 2>/dev/null || echo "(none)") is too old, 20.19 or later is needed: installing node@20 into /usr/local"
  $SUDO npm install -g --prefix /usr/local --no-audit --no-fund --loglevel=error node@20
  hash -r
  if ! node_new_enough; then
    echo "setup: $(command -v node) is still $(node --version); put /usr/local/bin before $(dirname "$(command -v node)") on PATH" >&2
    exit 1
  fi
fi

# Front-end dependencies, reinstalled only when the lockfile changed.
if [ -f web/package-lock.json ]; then
  stamp="web/node_modules/.tarnwell-lock-stamp"
  sum=$(sha256sum web/package-lock.json | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    echo "setup: npm ci (web)"
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
    echo "$sum" > "$stamp"
  fi
fi

# Tool dependencies (demo services, end-to-end driver), same rule.
for dir in tools/*/ tests/e2e/; do
  if [ -f "${dir}package-lock.json" ]; then
    stamp="${dir}node_modules/.tarnwell-lock-stamp"
    sum=$(sha256sum "${dir}package-lock.json" | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
      echo "setup: npm ci (${dir})"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      echo "$sum" > "$stamp"
    fi
  fi
done
