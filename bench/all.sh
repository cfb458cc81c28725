#!/usr/bin/env bash
# Every benchmark, one after the other, in one go; then one table of their ratios (the table of
# bench/README.md). Each benchmark's own output goes to OUT_DIR/<name>.log.
#
#   bench/all.sh                 # OUT_DIR defaults to a new folder under /tmp (printed)
#   ONLY="mitm startup" bench/all.sh
#   TABLE_ONLY=1 OUT_DIR=/tmp/tarnwell-bench.XXXXXX bench/all.sh   # the table again from those logs
#
# Needs what each benchmark needs (see bench/README.md); mitmproxy and nginx-light are installed
# on demand by bench/mitm/run.sh, wrk and nginx-light must be there for bench/pac/run.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
OUT_DIR="${OUT_DIR:-$(mktemp -d /tmp/tarnwell-bench.XXXXXX)}"
mkdir -p "$OUT_DIR"
ONLY="${ONLY:-roundtrip pac mitm coach startup}"

declare -A command=(
  [roundtrip]="bench/run.sh"
  [pac]="bench/pac/run.sh"
  [mitm]="bench/mitm/run.sh"
  [coach]="bench/coach/coach-generate.sh"
  [startup]="bench/startup/run.sh"
)

if [ "${TABLE_ONLY:-}" != 1 ]; then
{
  echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "started: $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$OUT_DIR/machine.txt" >&2

for name in $ONLY; do
  echo "== $name: ${command[$name]} (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  start=$(date +%s)
  bash "${command[$name]}" >"$OUT_DIR/$name.log" 2>&1
  echo "$?" >"$OUT_DIR/$name.status"
  echo "   done in $(( $(date +%s) - start )) s, status $(cat "$OUT_DIR/$name.status"), load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
echo "finished: $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT_DIR/machine.txt" >&2
fi

python3 - "$OUT_DIR" <<'PY'
import json, os, sys
out = sys.argv[1]

def result(name):
    try:
        lines = [l for l in open(os.path.join(out, name + ".log")) if l.startswith("RESULT ")]
        return json.loads(lines[-1][7:]) if lines else None
    except OSError:
        return None

def f(x, digits=2):
    return "–" if x is None else f"{x:.{digits}f}"

rows = []
r = result("roundtrip")
if r:
    rows.append(("Command round trip (median per call)", "`bench/run.sh`", "app vs bare WebKitGTK message round trip",
                 f"{f(r['ratio']['median'])} (mean {f(r['ratio']['mean'])}); {r['tarnwell']['medianMs']} ms vs {r['reference']['medianMs']} ms",
                 r["load_average"]))
r = result("pac")
if r:
    cells = ", ".join(f"{c['domains']}/{c['conns']}: {c['ratio']:.2f}" for c in r["cells"])
    rows.append(("PAC server requests/s", "`bench/pac/run.sh`", "ours vs nginx (domains/connections)", cells, r["load_average"]))
r = result("mitm")
if r:
    h, d, u = r["handshakes"], r["throughput_down"], r["throughput_up"]
    rows.append(("Intercepting proxy: blocked-path handshakes/s", "`bench/mitm/run.sh`", "proxy vs direct; vs mitmproxy",
                 f"{f(h['proxy_vs_direct'])}; {f(h['proxy_vs_mitmproxy'])} ({h['proxy']:.0f}/s vs {h['direct']:.0f} and {f(h['mitmproxy'], 0)})",
                 r["load_average"]))
    rows.append(("Intercepting proxy: relay throughput", "`bench/mitm/run.sh`", "proxy vs direct; vs mitmproxy (down, up)",
                 f"down {f(d['proxy_vs_direct'])}; {f(d['proxy_vs_mitmproxy'])} — up {f(u['proxy_vs_direct'])}; {f(u['proxy_vs_mitmproxy'])}",
                 r["load_average"]))
    i = r.get("idle_proxy")
    if i:
        m = r.get("idle_mitmproxy")
        rows.append((f"Intercepting proxy: {i['tunnels']} idle tunnels", "`bench/mitm/run.sh`", "proxy memory per tunnel vs mitmproxy",
                     f"{f(r.get('idle_kib_per_tunnel_vs_mitmproxy'))} ({i['kib_per_tunnel']} KiB vs {m['kib_per_tunnel'] if m else '–'} KiB); "
                     f"RSS {i['before_kib'] / 1024:.0f} → {i['open1_kib'] / 1024:.0f} MiB open, {i['closed1_kib'] / 1024:.0f} closed, "
                     f"{i['open2_kib'] / 1024:.0f} open again, {i['closed2_kib'] / 1024:.0f} closed", r["load_average"]))
r = result("coach")
if r:
    rows.append(("Coach generation tokens/s", "`bench/coach/coach-generate.sh`", "generate_text vs llama-bench tg",
                 f"{f(r['ratio'], 3)} (token loop alone {f(r['marginal_ratio'], 3)}); {r['tarnwell_ts']:.0f} vs {r['llama_bench_ts']:.0f} tokens/s",
                 r["load_average"]))
r = result("startup")
if r:
    p, m, u = r["first_paint_ms"], r["rss_mib"], r["uss_mib"]
    rows.append(("Start-up to first painted `main`", "`bench/startup/run.sh`", "app vs bare WebKitGTK window",
                 f"{f(p['ratio'])} ({p['tarnwell']:.0f} ms vs {p['reference']:.0f} ms)", r["load_average"]))
    rows.append(("Resident memory at idle, all processes (RSS sum; USS sum)", "`bench/startup/run.sh`", "app vs bare WebKitGTK window",
                 f"{f(m['ratio'])} ({m['tarnwell']:.0f} MiB vs {m['reference']:.0f} MiB); USS {f(u['ratio'])} "
                 f"({u['tarnwell']:.0f} vs {u['reference']:.0f} MiB)", r["load_average"]))

print()
print("| Benchmark | Run | Ratio of | Last run | Load average at its end |")
print("|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
missing = [n for n in os.environ.get("ONLY", "roundtrip pac mitm coach startup").split() if result(n) is None]
if missing:
    print(f"\n(no result from: {', '.join(missing)}; see their logs in {out})")
print(f"\nlogs: {out}")
PY
