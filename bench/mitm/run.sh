#!/usr/bin/env bash
# The intercepting proxy against a direct connection to the same local TLS origin (nginx) and
# against mitmproxy relaying that origin, in one run:
#   - blocked-path handshakes per second (CONNECT blocked.test, TLS handshake, block page);
#     direct: TLS handshake to the origin and the same page; mitmproxy: an addon answers the
#     same page for blocked.test (no upstream connection: lazy, upstream_cert off)
#   - relay throughput of one tunnel, each way (mitmproxy relays the decrypted bytes as TCP,
#     its fastest mode); a diagnostic row "proxy-aes" has the client offer only AES-GCM suites,
#     which shows what the acceptor's ChaCha20-first suite order costs on a CPU with AES-NI
#   - 1,000 idle tunnels: resident memory of the proxy process before, with them open, after
#     closing, twice
#
#   bench/mitm/run.sh                # uses ./build; installs mitmproxy and nginx-light (Debian)
#                                    # when missing
#   ROUNDS=3 SECONDS_PER_RUN=5 CLIENTS=8 MIB=256 TUNNELS=1000 bench/mitm/run.sh
#   NO_MITMPROXY=1 bench/mitm/run.sh # without the mitmproxy column
#
# The proxy listens on its fixed port 50000, so the measurement runs in a private network
# namespace (only loopback inside). The test root is made at run time and removed afterwards.
# The last line printed is one JSON object with every figure (bench/all.sh reads it).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac

if [ "${TARNWELL_BENCH_NETNS:-}" != 1 ]; then
  # Outside the namespace: what needs the network or the build, then re-enter privately.
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  if [ "${NO_MITMPROXY:-}" != 1 ] && ! command -v mitmdump >/dev/null; then
    echo "bench: installing mitmproxy (Debian package) for the reference column" >&2
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq mitmproxy >/dev/null
  fi
  if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
    echo "bench: installing nginx-light (Debian package) for the origin" >&2
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nginx-light >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target bench-mitm >/dev/null
  ns=(unshare -n)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -rn)
  exec "${ns[@]}" env TARNWELL_BENCH_NETNS=1 TARNWELL_BUILD_DIR="$BUILD_DIR" \
    sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

ROUNDS="${ROUNDS:-3}"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-5}"
CLIENTS="${CLIENTS:-8}"
MIB="${MIB:-256}"
TUNNELS="${TUNNELS:-1000}"
PROXY_PORT=50000
MITMPROXY_PORT=50001
ORIGIN_PORT=50443
PATH="$PATH:/usr/sbin"
bench="$BUILD_DIR/bench/mitm/bench-mitm"
with_mitmproxy=1
[ "${NO_MITMPROXY:-}" = 1 ] && with_mitmproxy=0
command -v mitmdump >/dev/null || with_mitmproxy=0

# The clients, nginx and mitmproxy hold many descriptors (the proxy sets its own, see below).
ulimit -n "$(( $(ulimit -Hn) < 65536 ? $(ulimit -Hn) : 65536 ))" 2>/dev/null || true

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" pki "$work"

# The origin: nginx on both loopback addresses (whichever "localhost" resolves to first), TLS with
# the origin certificate, keep-alive for as long as the idle tunnels are held.
mkdir -p "$work/www" "$work/nginx-tmp"
cp "$work/block.html" "$work/www/page.html"
head -c $((MIB << 20)) /dev/zero >"$work/www/big"
printf '0123456789abcdef' >"$work/www/small"
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/"*
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  keepalive_timeout 600s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ORIGIN_PORT ssl;
    listen [::1]:$ORIGIN_PORT ssl;
    server_name localhost;
    ssl_certificate $work/origin.crt;
    ssl_certificate_key $work/origin.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    root $work/www;
    location = /page { default_type "text/html; charset=utf-8"; try_files /page.html =404; keepalive_timeout 0; }
    location = /big { default_type application/octet-stream; }
    location = /small { default_type text/plain; }
    location = /sink { client_max_body_size 0; return 200; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$ORIGIN_PORT") 2>/dev/null && break
  sleep 0.1
done

mkfifo "$work/proxy.ctl"
# The proxy starts with the soft limit of a desktop session (1,024 open files), as the app does;
# it raises the limit itself.
SSL_CERT_FILE="$work/root.pem" SSL_CERT_DIR="$work/none" bash -c 'ulimit -Sn 1024 && exec "$@"' proxy \
  "$bench" proxy "$work" "$PROXY_PORT" <"$work/proxy.ctl" >"$work/proxy.out" &
proxy_pid=$!
pids+=($proxy_pid)
exec {proxy_ctl}>"$work/proxy.ctl"
until grep -q ready "$work/proxy.out" 2>/dev/null; do
  kill -0 "$proxy_pid" 2>/dev/null || { echo "bench: the proxy did not start" >&2; exit 1; }
  sleep 0.05
done

mitm_pid=""
if [ "$with_mitmproxy" = 1 ]; then
  cat >"$work/block.py" <<'PY'
import os
from mitmproxy import http

PAGE = open(os.environ["BENCH_BLOCK_PAGE"], "rb").read()

def request(flow):
    host = flow.request.host.lower().rstrip(".")
    if host == "blocked.test" or host.endswith(".blocked.test"):
        flow.response = http.Response.make(
            403, PAGE, {"Content-Type": "text/html; charset=utf-8", "Connection": "close"})
PY
  HOME="$work" BENCH_BLOCK_PAGE="$work/block.html" mitmdump -q --listen-host 127.0.0.1 -p "$MITMPROXY_PORT" \
    --set confdir="$work/mitmproxy" --set ssl_verify_upstream_trusted_ca="$work/root.pem" \
    --set connection_strategy=lazy --set upstream_cert=false --set tcp_hosts='^localhost$' -s "$work/block.py" \
    >"$work/mitmproxy.log" 2>&1 &
  mitm_pid=$!
  pids+=($mitm_pid)
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$MITMPROXY_PORT") 2>/dev/null && break
    kill -0 "$mitm_pid" 2>/dev/null || { cat "$work/mitmproxy.log" >&2; echo "bench: mitmproxy did not start" >&2; exit 1; }
    sleep 0.1
  done
fi

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# name proxy-port host port: the three ways to reach the same origin.
ways=("direct 0 localhost $ORIGIN_PORT" "proxy $PROXY_PORT localhost $ORIGIN_PORT")
[ "$with_mitmproxy" = 1 ] && ways+=("mitmproxy $MITMPROXY_PORT localhost $ORIGIN_PORT")
ways+=("proxy-aes $PROXY_PORT localhost $ORIGIN_PORT")
AES_ONLY="ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"
blocked_ways=("direct 0 localhost $ORIGIN_PORT" "proxy $PROXY_PORT blocked.test 443")
[ "$with_mitmproxy" = 1 ] && blocked_ways+=("mitmproxy $MITMPROXY_PORT blocked.test 443")

: >"$work/results.jsonl"
# Idle tunnels first (before the bulk transfers grow the heaps): the resident memory of the proxy
# process before, with TUNNELS open, after closing them; twice.
idle_run() {  # name port pid
  local name=$1 port=$2 pid=$3 ctl out
  local before open1 closed1 open2 closed2
  # Warm-up: a few tunnels opened and closed, so start-up allocations are not counted.
  rm -f "$work/idle.ctl"; mkfifo "$work/idle.ctl"
  "$bench" idle "$port" localhost "$ORIGIN_PORT" "$work/root.pem" 20 <"$work/idle.ctl" >/dev/null &
  local warm=$!
  exec {ctl}>"$work/idle.ctl"
  echo >&"$ctl"
  exec {ctl}>&-
  wait "$warm"
  sleep 1
  before=$(rss_kib "$pid")
  for pass in 1 2; do
    rm -f "$work/idle.ctl" "$work/idle.out"
    mkfifo "$work/idle.ctl"
    "$bench" idle "$port" localhost "$ORIGIN_PORT" "$work/root.pem" "$TUNNELS" <"$work/idle.ctl" >"$work/idle.out" &
    local idle_pid=$!
    exec {ctl}>"$work/idle.ctl"
    until grep -q open "$work/idle.out" 2>/dev/null; do
      kill -0 "$idle_pid" 2>/dev/null || { echo "bench: idle tunnels through $name failed" >&2; return 1; }
      sleep 0.1
    done
    sleep 1
    local open_now; open_now=$(rss_kib "$pid")
    echo >&"$ctl"
    until grep -q closed "$work/idle.out" 2>/dev/null; do sleep 0.1; done
    sleep 2
    local closed_now; closed_now=$(rss_kib "$pid")
    exec {ctl}>&-
    wait "$idle_pid"
    if [ "$pass" = 1 ]; then open1=$open_now; closed1=$closed_now; else open2=$open_now; closed2=$closed_now; fi
  done
  echo "{\"kind\": \"idle\", \"way\": \"$name\", \"result\": {\"tunnels\": $TUNNELS, \"before_kib\": $before, \"open1_kib\": $open1, \"closed1_kib\": $closed1, \"open2_kib\": $open2, \"closed2_kib\": $closed2}}" \
    >>"$work/results.jsonl"
  echo "  idle $name: RSS KiB before $before, open $open1, closed $closed1, open again $open2, closed $closed2" >&2
}
idle_run proxy "$PROXY_PORT" "$proxy_pid"
[ "$with_mitmproxy" = 1 ] && idle_run mitmproxy "$MITMPROXY_PORT" "$mitm_pid"

echo "intercepting proxy: $ROUNDS rounds, load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs" >&2
for round in $(seq 1 "$ROUNDS"); do
  for way in "${blocked_ways[@]}"; do
    read -r name port host target <<<"$way"
    out=$("$bench" handshakes "$port" "$host" "$target" "$work/root.pem" "$CLIENTS" "$SECONDS_PER_RUN")
    echo "{\"kind\": \"handshakes\", \"way\": \"$name\", \"round\": $round, \"result\": $out}" >>"$work/results.jsonl"
    echo "  handshakes  $name: $out" >&2
  done
  for dir in down up; do
    for way in "${ways[@]}"; do
      read -r name port host target <<<"$way"
      ciphers=""; [ "$name" = proxy-aes ] && ciphers=$AES_ONLY
      out=$(BENCH_CLIENT_CIPHERS="$ciphers" "$bench" throughput "$port" "$host" "$target" "$work/root.pem" "$MIB" "$dir")
      echo "{\"kind\": \"throughput_$dir\", \"way\": \"$name\", \"round\": $round, \"result\": $out}" >>"$work/results.jsonl"
      echo "  throughput $dir $name: $out" >&2
    done
  done
done

LOAD="$(cut -d' ' -f1-3 /proc/loadavg)" python3 - "$work/results.jsonl" "$SECONDS_PER_RUN" "$CLIENTS" "$MIB" <<'PY'
import json, os, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
seconds, clients, mib = sys.argv[2], sys.argv[3], sys.argv[4]

def med(kind, way, key):
    vals = [r["result"][key] for r in rows if r["kind"] == kind and r["way"] == way]
    return statistics.median(vals) if vals else None

def first(kind, way, key):
    for r in rows:
        if r["kind"] == kind and r["way"] == way:
            return r["result"][key]

def ratio(a, b):
    return None if a is None or b in (None, 0) else round(a / b, 2)

out = {"load_average": os.environ["LOAD"]}
print()
print(f"{'':24} {'direct':>10} {'proxy':>10} {'mitmproxy':>10} {'proxy/direct':>13} {'proxy/mitmproxy':>16} {'proxy-aes/direct':>17}")
for kind, key, unit in (("handshakes", "per_second", "/s"), ("throughput_down", "mib_per_second", "MiB/s"),
                        ("throughput_up", "mib_per_second", "MiB/s")):
    d, p, m, a = (med(kind, w, key) for w in ("direct", "proxy", "mitmproxy", "proxy-aes"))
    errors = sum(r["result"].get("errors", 0) for r in rows if r["kind"] == kind)
    out[kind] = {"direct": d, "proxy": p, "mitmproxy": m, "proxy_vs_direct": ratio(p, d),
                 "proxy_vs_mitmproxy": ratio(p, m), "errors": errors, "proxy_aes": a, "proxy_aes_vs_direct": ratio(a, d),
                 "tls": {w: f"{first(kind, w, 'protocol')} {first(kind, w, 'cipher')}" for w in ("direct", "proxy", "mitmproxy", "proxy-aes")}}
    fmt = lambda x: "-" if x is None else f"{x:.0f}"
    fr = lambda x: "-" if x is None else f"{x:.2f}"
    print(f"{kind + ' ' + unit:24} {fmt(d):>10} {fmt(p):>10} {fmt(m):>10} {fr(ratio(p, d)):>13} {fr(ratio(p, m)):>16} {fr(ratio(a, d)):>17}"
          + (f"  ({errors} failed)" if errors else ""))
for r in rows:
    if r["kind"] != "idle":
        continue
    x = r["result"]
    per = (x["open1_kib"] - x["before_kib"]) / x["tunnels"]
    out["idle_" + r["way"]] = dict(x, kib_per_tunnel=round(per, 1), drift_kib=x["closed2_kib"] - x["closed1_kib"])
    print(f"idle {r['way']}: {x['tunnels']} tunnels, RSS {x['before_kib'] / 1024:.1f} MiB before, "
          f"{x['open1_kib'] / 1024:.1f} open ({per:.1f} KiB per tunnel), {x['closed1_kib'] / 1024:.1f} closed; "
          f"again {x['open2_kib'] / 1024:.1f} open, {x['closed2_kib'] / 1024:.1f} closed")
if "idle_proxy" in out and "idle_mitmproxy" in out:
    out["idle_kib_per_tunnel_vs_mitmproxy"] = ratio(out["idle_proxy"]["kib_per_tunnel"], out["idle_mitmproxy"]["kib_per_tunnel"])
print(f"(median of the rounds; {clients} clients for {seconds} s per handshake run, {mib} MiB per throughput run;"
      f" load average {out['load_average']})")
for w in ("direct", "proxy", "mitmproxy", "proxy-aes"):
    print(f"TLS seen by the client, {w}: handshakes {out['handshakes']['tls'][w]}, relay {out['throughput_down']['tls'][w]}")
print("RESULT " + json.dumps(out))
PY
