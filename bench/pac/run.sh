#!/usr/bin/env bash
# Requests per second and p99 latency of the PAC server's /proxy.pac against nginx serving the
# same bytes, measured in the same run with wrk, at concurrency 1, 16 and 64 (the most connections
# the PAC server keeps open), for 2 and 2,000 blocked domains. Needs wrk, nginx and curl; installs
# the Debian packages wrk and nginx-light when they are missing.
#
#   bench/pac/run.sh                    # uses ./build
#   DURATION=10s NGINX_WORKERS=1 bench/pac/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${TARNWELL_BUILD_DIR:-build}"
DURATION="${DURATION:-5s}"
NGINX_WORKERS="${NGINX_WORKERS:-auto}"

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]} (Debian packages)" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
PATH="$PATH:/usr/sbin"
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install wrk nginx-light curl)"; exit 1; }
done
cmake --build "$BUILD_DIR" --target pac_bench_server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One wrk run: prints "<requests/s> <p99 in ms>".
measure() {
  local url=$1 conns=$2 threads
  threads=$(( conns < 4 ? conns : 4 ))
  wrk -t "$threads" -c "$conns" -d "$DURATION" --latency "$url" | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", text)
print(f"{rps:.0f} {p99:.3f}" + (" !" if errors else ""))'
}

rows=()
printf "%-8s %-6s %14s %10s %14s %10s %8s\n" domains conns "tarnwell rps" "p99 ms" "nginx rps" "p99 ms" ratio
for domains in 2 2000; do
  mkdir -p "$work/$domains/www" "$work/$domains/tmp"
  chmod -R 755 "$work/$domains"
  pac_port=$(free_port)
  nginx_port=$(free_port)

  # Our server (stdin held open through a fifo; closing it stops the server).
  mkfifo "$work/$domains/ctl"
  "$BUILD_DIR/bench/pac/pac_bench_server" "$pac_port" "$domains" "$work/$domains/www/proxy.pac" \
      < "$work/$domains/ctl" > "$work/$domains/ready" &
  pids+=($!)
  exec {ctl}>"$work/$domains/ctl"
  until grep -q ready "$work/$domains/ready" 2>/dev/null; do sleep 0.1; done
  chmod 644 "$work/$domains/www/proxy.pac"

  cat > "$work/$domains/nginx.conf" <<CONF
worker_processes $NGINX_WORKERS;
daemon off;
pid $work/$domains/nginx.pid;
error_log $work/$domains/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/$domains/tmp;
  proxy_temp_path $work/$domains/tmp;
  fastcgi_temp_path $work/$domains/tmp;
  uwsgi_temp_path $work/$domains/tmp;
  scgi_temp_path $work/$domains/tmp;
  default_type application/x-ns-proxy-autoconfig;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/$domains/www;
  }
}
CONF
  nginx -p "$work/$domains" -c "$work/$domains/nginx.conf" -e "$work/$domains/error.log" &
  pids+=($!)
  until curl -s -o /dev/null "http://127.0.0.1:$nginx_port/proxy.pac"; do sleep 0.1; done

  # Both serve the same script.
  cmp -s <(curl -s "http://127.0.0.1:$pac_port/proxy.pac?v=1") <(curl -s "http://127.0.0.1:$nginx_port/proxy.pac?v=1") \
    || { echo "bench: the two servers answer different bytes"; exit 1; }

  for conns in 1 16 64; do
    read -r ours ours_p99 ours_flag < <(measure "http://127.0.0.1:$pac_port/proxy.pac?v=1" "$conns")
    read -r ref ref_p99 ref_flag < <(measure "http://127.0.0.1:$nginx_port/proxy.pac?v=1" "$conns")
    ratio=$(python3 -c "print(f'{$ours / $ref:.2f}')")
    printf "%-8s %-6s %14s %10s %14s %10s %8s %s\n" "$domains" "$conns" "$ours" "$ours_p99" "$ref" "$ref_p99" "$ratio" \
      "${ours_flag:-}${ref_flag:-}"
    rows+=("$domains $conns $ours $ref $ratio ${ours_flag:-}${ref_flag:-}")
  done
  exec {ctl}>&-
done
echo "(ratio = tarnwell rps / nginx rps; \"!\" marks a run with errors or non-2xx answers)"
printf '%s\n' "${rows[@]}" | LOAD="$(cut -d' ' -f1-3 /proc/loadavg)" python3 -c '
import json, os, sys
cells = []
for line in sys.stdin:
    f = line.split()
    cells.append({"domains": int(f[0]), "conns": int(f[1]), "tarnwell_rps": float(f[2]), "nginx_rps": float(f[3]),
                  "ratio": float(f[4]), "errors": len(f) > 5})
print("RESULT " + json.dumps({"cells": cells, "load_average": os.environ["LOAD"]}))'
