#!/usr/bin/env bash
# Start-up to the first painted `main` window, and the resident memory of the whole application
# (the UI process and every WebKit process it started) at idle, against a reference: the least a
# WebKitGTK program does to show a page (bench-minimal-webview, one window holding one web view
# with a small local page), launched the same way, in the same run.
#
#   bench/startup/run.sh             # uses ./build and web/dist (built when missing)
#   ROUNDS=5 SETTLE=10 bench/startup/run.sh
#
# The real binary starts as a user starts it (no automation), with the real pages, a fresh home
# and the local demo services, under a private Xvfb display, in a private network namespace (the
# demo services use fixed ports). "Painted" is seen from the X server: the first moment the
# window with the role `main` is viewable and its pixels are not all one colour. The app shows
# `main` after its updater window has checked for a release, so the figure is the whole road a
# user waits for. Memory: SETTLE seconds after the paint, summed over every process of the
# program's session: the plain RSS (the headline: it does not depend on what else runs), USS
# (pages no other process maps), PSS (shared pages split between the processes mapping them) and
# the anonymous memory (heaps, JavaScript, painted tiles: what the program itself allocated). USS
# and PSS move when other WebKit programs run on the machine, as they share library pages; RSS
# and anonymous memory do not. Per process (UI, web, network) figures are printed as well.
# The last line is one JSON object (bench/all.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac

if [ "${TARNWELL_BENCH_NETNS:-}" != 1 ]; then
  TARNWELL_BUILD_DIR="$BUILD_DIR" exec bash bench/in-rig.sh tarnwell bench-paint-watch bench-minimal-webview -- bash "$0" "$@"
fi

ROUNDS="${ROUNDS:-5}"
SETTLE="${SETTLE:-10}"
watch="$BUILD_DIR/bench/startup/bench-paint-watch"
reference="$BUILD_DIR/bench/startup/bench-minimal-webview"
app="$BUILD_DIR/tarnwell"

work=$(mktemp -d)
demo_pid=""
running=""
hold=""
cleanup() {
  [ -n "$running" ] && stop_session "$running"
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null
  [ -n "$hold" ] && exec {hold}>&-
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One client stays connected for the whole run, so the X server never resets between launches.
mkfifo "$work/hold"
"$watch" --hold <"$work/hold" &
exec {hold}>"$work/hold"

# Processes of a session (the watched program called setsid).
session_pids() {
  local sid=$1 stat rest s p
  for stat in /proc/[0-9]*/stat; do
    { read -r rest <"$stat"; } 2>/dev/null || continue
    rest=${rest##*) }
    read -r _ _ _ s _ <<<"$rest"
    [ "$s" = "$sid" ] && { p=${stat#/proc/}; echo "${p%/stat}"; }
  done
  return 0
}

# Ends every process of a watched program's session, each by its id.
stop_session() {
  local sid=$1 p
  case "$sid" in ''|*[!0-9]*) return 0 ;; esac
  [ "$sid" -gt 1 ] || return 0
  for p in $(session_pids "$sid"); do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    [ -z "$(session_pids "$sid")" ] && return 0
    sleep 0.1
  done
  for p in $(session_pids "$sid"); do kill -KILL "$p" 2>/dev/null || true; done
}

# "<uss KiB> <pss KiB> <rss KiB> <anonymous KiB> <processes> <names> <per process>" of a session;
# per process: "name:uss:rss:anonymous" (KiB), comma-separated.
session_memory() {
  local sid=$1 uss=0 pss=0 rss=0 anon=0 n=0 names="" each="" p u v r a comm
  for p in $(session_pids "$sid"); do
    read -r u v r a < <(awk '/^Private_(Clean|Dirty):/ { u += $2 } /^Pss:/ { p = $2 } /^Rss:/ { r = $2 } /^Anonymous:/ { a = $2 }
                             END { print u + 0, p + 0, r + 0, a + 0 }' "/proc/$p/smaps_rollup" 2>/dev/null) || continue
    [ "${r:-0}" -gt 0 ] || continue
    uss=$((uss + u)); pss=$((pss + v)); rss=$((rss + r)); anon=$((anon + a))
    n=$((n + 1))
    comm=$(tr -d ' ,:' <"/proc/$p/comm")
    names="$names$comm,"
    each="$each$comm:$u:$r:$a,"
  done
  echo "$uss $pss $rss $anon $n ${names%,} ${each%,}"
}

cat >"$work/page.html" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><title>Reference</title></head>
<body style="font-family: sans-serif"><h1>Reference page</h1><p>A local page with a heading and a line of text.</p></body></html>
HTML

# The demo services the app talks to at start (release check, sign-in state).
node tools/demo-cloud/server.mjs --quiet >"$work/demo.log" 2>&1 &
demo_pid=$!
for _ in $(seq 1 200); do
  (exec 3<>/dev/tcp/127.0.0.1/47801) 2>/dev/null && break
  kill -0 "$demo_pid" 2>/dev/null || { cat "$work/demo.log" >&2; echo "bench: the demo services did not start" >&2; exit 1; }
  sleep 0.1
done

launch() {  # name program args...: one cold start in a fresh home; appends a JSON line
  local name=$1; shift
  local home; home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -p "$home/.local/share" "$home/.config" "$home/.cache" "$home/.local/state" "$home/runtime"
  chmod 700 "$home/runtime"
  local out
  out=$(HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
        XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/runtime" \
        "$watch" main 60 -- "$@" 2>>"$work/$name.stderr") || true
  local pid; pid=$(sed -n 's/.*"pid": \([0-9]*\).*/\1/p' <<<"$out")
  running=$pid
  sleep "$SETTLE"
  read -r uss pss rss anon n names each < <(session_memory "$pid")
  stop_session "$pid"
  running=""
  echo "{\"way\": \"$name\", \"start\": $out, \"uss_kib\": $uss, \"pss_kib\": $pss, \"rss_kib\": $rss, \"anon_kib\": $anon, \"processes\": $n, \"names\": \"$names\", \"each\": \"$each\"}" \
    >>"$work/results.jsonl"
  echo "  $name: $out; USS $((uss / 1024)) MiB, PSS $((pss / 1024)) MiB, RSS $((rss / 1024)) MiB, anonymous $((anon / 1024)) MiB over $n processes" >&2
  local e
  for e in ${each//,/ }; do
    IFS=: read -r comm u r a <<<"$e"
    printf '      %-16s USS %4d MiB  RSS %4d MiB  anonymous %4d MiB\n' "$comm" $((u / 1024)) $((r / 1024)) $((a / 1024)) >&2
  done
}

: >"$work/results.jsonl"
echo "start-up and memory: $ROUNDS rounds, load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs" >&2
for _ in $(seq 1 "$ROUNDS"); do
  launch reference "$reference" "file://$work/page.html"
  launch tarnwell "$app"
done

LOAD="$(cut -d' ' -f1-3 /proc/loadavg)" python3 - "$work/results.jsonl" "$SETTLE" <<'PY'
import json, os, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
settle = sys.argv[2]

def med(way, key):
    vals = [key(r) for r in rows if r["way"] == way and key(r) is not None]
    return statistics.median(vals) if vals else None

painted = lambda r: r["start"]["painted_ms"]
anon = lambda r: r["anon_kib"] / 1024 if r["anon_kib"] else None
mapped = lambda r: r["start"]["mapped_ms"]
uss = lambda r: r["uss_kib"] / 1024 if r["uss_kib"] else None
pss = lambda r: r["pss_kib"] / 1024 if r["pss_kib"] else None
rss = lambda r: r["rss_kib"] / 1024 if r["rss_kib"] else None
out = {"load_average": os.environ["LOAD"]}
for name, key, unit in (("first_paint_ms", painted, "ms"), ("mapped_ms", mapped, "ms"), ("uss_mib", uss, "MiB"),
                        ("pss_mib", pss, "MiB"), ("rss_mib", rss, "MiB"), ("anon_mib", anon, "MiB")):
    a, r = med("tarnwell", key), med("reference", key)
    out[name] = {"tarnwell": a, "reference": r, "ratio": None if a is None or not r else round(a / r, 2)}
    f = lambda x: "-" if x is None else f"{x:.0f}"
    print(f"{name:16} tarnwell {f(a):>6} {unit:3}  reference {f(r):>6} {unit:3}  ratio {out[name]['ratio']}")
failed = sum(1 for r in rows if painted(r) is None)
if failed:
    print(f"({failed} launches never painted their main window within 60 s)")
out["failed_launches"] = failed
out["processes"] = {w: [r["names"] for r in rows if r["way"] == w][-1] for w in ("tarnwell", "reference")}
# Per process kind (UI, web, network), medians over the rounds: where the memory lives.
def kind(comm):
    return "web" if comm.startswith("WebKitWebProces") else "network" if comm.startswith("WebKitNetwork") else "ui"
per = {}
for w in ("tarnwell", "reference"):
    for r in rows:
        if r["way"] != w or not r.get("each"):
            continue
        for e in r["each"].split(","):
            comm, u, rs, a = e.split(":")
            per.setdefault(w, {}).setdefault(kind(comm), []).append((int(u), int(rs), int(a)))
out["per_process_mib"] = {}
for w, kinds in per.items():
    out["per_process_mib"][w] = {}
    for k, vals in sorted(kinds.items()):
        m = lambda i: round(statistics.median(v[i] for v in vals) / 1024, 1)
        out["per_process_mib"][w][k] = {"uss": m(0), "rss": m(1), "anonymous": m(2)}
        print(f"  {w:9} {k:8} USS {m(0):6.1f}  RSS {m(1):6.1f}  anonymous {m(2):6.1f} MiB")
print(f"(median of the rounds; memory {settle} s after the paint; load average {out['load_average']})")
print("RESULT " + json.dumps(out))
PY
