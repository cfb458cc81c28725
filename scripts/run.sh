#!/usr/bin/env bash
# Set up, build and start Tarnwell against the local demo services.
#
#   scripts/run.sh [APP ARGUMENTS...]
#
# 1. Installs what is missing and builds the native program and the pages (scripts/build.sh).
# 2. Starts the demo services (tools/demo-cloud: backend, realtime, OKR service, account platform,
#    Slack) on their fixed loopback ports 47801-47805 and 47809, with their state folder
#    $XDG_STATE_HOME/tarnwell-demo-cloud; the default build points at them. A demo cloud that
#    already runs on those ports is used as it is (and left running); any other program on them
#    stops the run with a message.
# 3. Starts the app and waits for it. When it ends (its last window closed, Quit, Ctrl-C or a
#    signal), the demo services that this run started are stopped.
# The app's log is $XDG_STATE_HOME/com.tarnwell-app.app/logs/logs.log (~/.local/state/...); the
# run prints where it is, and where the demo services' own log is.
#
# TARNWELL_NO_DEMO=1 starts the app alone (for a build pointed at other services).
# A machine without a camera (no /dev/video*) gets WebKit's mock camera, so the permission page
# can be passed; TARNWELL_MOCK_CAMERA=0 or 1 decides it yourself.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
# Only the program and what it runs beside it: the test programs are built by the test command.
first_build=""
[ -x "$BUILD_DIR/tarnwell" ] || first_build=1
[ -z "$first_build" ] || echo "run: first build: the packages it needs, llama.cpp and the app (several minutes; later runs take seconds)"
build_start=$SECONDS
TARNWELL_BUILD_TARGET=app bash scripts/build.sh
[ -z "$first_build" ] || echo "run: the first build took $(( (SECONDS - build_start) / 60 )) min $(( (SECONDS - build_start) % 60 )) s"

if [ -z "${TARNWELL_MOCK_CAMERA:-}" ] && ! compgen -G '/dev/video*' >/dev/null; then
  export TARNWELL_MOCK_CAMERA=1
  echo "run: this machine has no camera (no /dev/video*): the app gets WebKit's mock camera (TARNWELL_MOCK_CAMERA=0 turns it off)"
fi

# The folders the app and the demo services use (XDG_STATE_HOME counts only when absolute).
state_home="${XDG_STATE_HOME:-}"
case "$state_home" in /*) ;; *) state_home="$HOME/.local/state" ;; esac
app_log="$state_home/com.tarnwell-app.app/logs/logs.log"

# tarnwellhq: addresses open this build (the desktop entry of the deep links).
bash scripts/register-deep-link.sh "$BUILD_DIR/tarnwell" || echo "run: could not register the tarnwellhq: handler" >&2

DEMO_PORTS=(47801 47802 47803 47804 47805 47809)  # backend realtime okr account slack control
CONTROL_URL="http://127.0.0.1:47809"
demo_pid=""
work=""
app_started=""

stop_demo() {
  [ -n "$demo_pid" ] || return 0
  if kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$demo_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$demo_pid" 2>/dev/null; then
      echo "run: the demo services did not stop in 5 s; killing them" >&2
      kill -KILL "$demo_pid" 2>/dev/null || true
    fi
  fi
  wait "$demo_pid" 2>/dev/null || true
  demo_pid=""
  echo "run: demo services stopped"
}
cleanup() {
  stop_demo
  [ -z "$work" ] || rm -rf "$work"
  [ -z "$app_started" ] || echo "run: Tarnwell's log: $app_log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The running demo cloud's description (GET /control/info), or nothing.
demo_info() {
  curl -fsS --max-time 2 "$CONTROL_URL/control/info" 2>/dev/null || true
}

# Reads one field (dotted path) of a JSON text on standard input; nothing when it is not there.
json_field() {
  node -e '
    let text = "";
    process.stdin.on("data", (d) => (text += d)).on("end", () => {
      let v;
      try { v = JSON.parse(text); } catch { v = undefined; }
      for (const k of process.argv[1].split(".")) v = v == null ? undefined : v[k];
      process.stdout.write(v === undefined || v === null ? "" : String(v));
    });' "$1"
}

if [ "${TARNWELL_NO_DEMO:-}" != "1" ]; then
  demo_state="$state_home/tarnwell-demo-cloud"
  demo_log="$demo_state/demo-cloud.log"
  info=$(demo_info)
  if [ -n "$info" ] && [ -n "$(printf '%s' "$info" | json_field ports.backend)" ]; then
    # A demo cloud answers on the control port: use it when it serves the ports this build expects.
    ports=$(printf '%s' "$info" | node -e '
      let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => {
        const p = JSON.parse(t).ports || {};
        process.stdout.write([p.backend, p.realtime, p.okr, p.account, p.slack, p.control].join(" "));
      });')
    if [ "$ports" != "${DEMO_PORTS[*]}" ]; then
      echo "run: a demo cloud is already running on $CONTROL_URL, but on other ports ($ports instead of ${DEMO_PORTS[*]})." >&2
      echo "run: stop it (or start it with its default ports) and run again." >&2
      exit 1
    fi
    demo_ca=$(printf '%s' "$info" | json_field ca_certificate)
    echo "run: using the demo services already running (state folder $(printf '%s' "$info" | json_field state_dir)); they stay running after the app"
  else
    # Start our own. Its state folder holds the demo root CA that scripts/build.sh placed for the app.
    mkdir -p "$demo_state"
    chmod 700 "$demo_state"
    work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-run.XXXXXX")
    # The coach's catalogue models are made on their first download with the model generator.
    node tools/demo-cloud/server.mjs --state-dir "$demo_state" --ready-file "$work/ready.json" \
      --model-gen "$BUILD_DIR/tools/model-gen/tarnwell-model-gen" >"$demo_log" 2>&1 &
    demo_pid=$!
    for _ in $(seq 1 300); do
      [ -s "$work/ready.json" ] && break
      kill -0 "$demo_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ ! -s "$work/ready.json" ]; then
      stop_demo >/dev/null 2>&1
      echo "run: the demo services did not start:" >&2
      sed 's/^/  /' "$demo_log" >&2
      if grep -q "EADDRINUSE" "$demo_log"; then
        echo "run: one of the demo ports (${DEMO_PORTS[*]}, on 127.0.0.1) is used by another program." >&2
        echo "run: stop that program, or run with TARNWELL_NO_DEMO=1 against services of your own." >&2
      fi
      exit 1
    fi
    info=$(cat "$work/ready.json")
    demo_ca=$(printf '%s' "$info" | json_field ca_certificate)
    echo "run: demo services started (pid $demo_pid; their log: $demo_log)"
  fi
  # The app trusts the root certificate in its resource folder: make it the running demo's CA.
  [ -z "$demo_ca" ] || TARNWELL_ROOT_CA="$demo_ca" bash scripts/root-ca.sh
  # The updater reads the demo's release feed unless told otherwise. The build trusts the release
  # key of one demo state folder (TARNWELL_DEMO_STATE_DIR, cmake/build_settings.cmake); a demo
  # cloud of another state folder signs with its own key, which is then handed to the app.
  backend_url=$(printf '%s' "$info" | json_field urls.backend)
  [ -z "$backend_url" ] || export TARNWELL_UPDATER_ENDPOINT="${TARNWELL_UPDATER_ENDPOINT:-$backend_url/releases/linux/latest.json}"
  build_demo_state=$(sed -n 's/^TARNWELL_DEMO_STATE_DIR:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
  if [ "$(printf '%s' "$info" | json_field state_dir)" != "$build_demo_state" ]; then
    updater_key=$(printf '%s' "$info" | json_field updater_public_key)
    [ -n "$updater_key" ] || updater_key=$(printf '%s' "$info" | json_field updater.public_key)
    [ -z "$updater_key" ] || export TARNWELL_UPDATER_PUBKEY="${TARNWELL_UPDATER_PUBKEY:-$updater_key}"
  fi
  # The demo account platform's client secret is a public demo value kept in its fixture.
  if [ -z "${TARNWELL_OAUTH_CLIENT_SECRET:-}" ]; then
    TARNWELL_OAUTH_CLIENT_SECRET=$(node -e 'process.stdout.write(require("./tools/demo-cloud/fixtures/demo.json").oauth.client_secret)')
    export TARNWELL_OAUTH_CLIENT_SECRET
  fi
fi

echo "run: starting Tarnwell; its log: $app_log"
app_started=1
status=0
"$BUILD_DIR/tarnwell" "$@" || status=$?
echo "run: Tarnwell ended (exit status $status)"
exit "$status"
