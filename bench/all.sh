#!/usr/bin/env bash
# Every benchmark, one after the other, in one go; then one table of their ratios (the table of
# bench/README.md). Each benchmark's own output goes to OUT_DIR/<name>.log.
#
#   bench/all.sh                 # OUT_DIR defaults to a new folder under /tmp (printed)
#   ONLY="mitm startup" bench/all.sh
#   TABLE_ONLY=1 OUT_DIR=/tmp/tarnwell-bench.XXXXXX bench/all.sh   # the table again from those logs
#
# Needs what each benchmark needs (see bench/README.md); the benchmarks install the Debian packages
# they miss (wrk, nginx-light, mitmproxy) and build llama-bench once (scripts/llama.sh --bench).
set -uo pipefail
cd "$(dirname "$0")/.."
OUT_DIR="${OUT_DIR:-$(mktemp -d /tmp/tarnwell-bench.XXXXXX)}"
mkdir -p "$OUT_DIR"
ONLY="${ONLY:-roundtrip pac mitm coach startup session rest}"

declare -A command=(
  [roundtrip]="bench/run.sh"
  [pac]="bench/pac/run.sh"
  [mitm]="bench/mitm/run.sh"
  [coach]="bench/coach/coach-generate.sh"
  [startup]="bench/startup/run.sh"
  [session]="bench/session/run.sh"
  [rest]="bench/rest/run.sh"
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

def met(ok):
    return "–" if ok is None else ("yes" if ok else "**no**")

# Per-call cost of the coach before its first token, in the run before the work on it (same
# benchmark, same machine): the goal is at most half of it.
COACH_FIXED_BEFORE_MS = {"width 512, 8 layers, ff 1408": 93.0, "width 1536, 12 layers, ff 4096": 521.0}

rows = []  # benchmark, run, ratio of, goal, last run, met, load
r = result("roundtrip")
if r:
    m = r["ratio"]["median"]
    rows.append(("Command round trip (median per call)", "`bench/run.sh`", "app vs bare WebKitGTK message round trip", "≤ 1.5",
                 f"**{f(m)}** (mean {f(r['ratio']['mean'])}); {r['tarnwell']['medianMs']} ms vs {r['reference']['medianMs']} ms, "
                 f"{r['tarnwell']['calls']:,} calls each in batches of {r['tarnwell']['batch']}",
                 met(m <= 1.5), r["load_average"]))
r = result("pac")
if r:
    cells = ", ".join(f"{c['domains']}/{c['conns']}: {c['ratio']:.2f}" for c in r["cells"])
    rows.append(("PAC server requests/s", "`bench/pac/run.sh`", "ours vs nginx (domains/connections)", "≥ 0.5", cells,
                 met(all(c["ratio"] >= 0.5 for c in r["cells"])), r["load_average"]))
r = result("mitm")
if r:
    h, d, u = r["handshakes"], r["throughput_down"], r["throughput_up"]
    rows.append(("Intercepting proxy: blocked-path handshakes/s", "`bench/mitm/run.sh`", "proxy vs direct; vs mitmproxy", "–",
                 f"{f(h['proxy_vs_direct'])}; {f(h['proxy_vs_mitmproxy'])} ({h['proxy']:.0f}/s vs {h['direct']:.0f} and {f(h['mitmproxy'], 0)})",
                 "–", r["load_average"]))
    ok = None
    if d.get("proxy_vs_direct") is not None and u.get("proxy_vs_direct") is not None:
        ok = d["proxy_vs_direct"] >= 0.8 and u["proxy_vs_direct"] >= 0.8 and \
             all(x.get("proxy_vs_mitmproxy") is None or x["proxy_vs_mitmproxy"] >= 3 for x in (d, u))
    rows.append(("Intercepting proxy: relay throughput", "`bench/mitm/run.sh`", "proxy vs direct; vs mitmproxy (down, up)",
                 "≥ 0.8 of direct, ≥ 3× mitmproxy",
                 f"down {f(d['proxy_vs_direct'])}; {f(d['proxy_vs_mitmproxy'])} — up {f(u['proxy_vs_direct'])}; {f(u['proxy_vs_mitmproxy'])}",
                 met(ok), r["load_average"]))
    i = r.get("idle_proxy")
    if i:
        m = r.get("idle_mitmproxy")
        rows.append((f"Intercepting proxy: {i['tunnels']} idle tunnels", "`bench/mitm/run.sh`", "proxy memory per tunnel vs mitmproxy",
                     "flat memory",
                     f"{f(r.get('idle_kib_per_tunnel_vs_mitmproxy'))} ({i['kib_per_tunnel']} KiB vs {m['kib_per_tunnel'] if m else '–'} KiB); "
                     f"RSS {i['before_kib'] / 1024:.0f} → {i['open1_kib'] / 1024:.0f} MiB open, {i['closed1_kib'] / 1024:.0f} closed, "
                     f"{i['open2_kib'] / 1024:.0f} open again, {i['closed2_kib'] / 1024:.0f} closed", "–", r["load_average"]))
r = result("coach")
if r:
    for c in r["sizes"]:
        larger = c["model"] == "width 1536, 12 layers, ff 4096"
        goal = "whole call ≥ 0.9, token loop ≥ 0.97" if larger else "token loop ≥ 0.97"
        ok = c["marginal_ratio"] >= 0.97 and (not larger or c["ratio"] >= 0.9)
        rows.append((f"Coach generation tokens/s, {c['model']}", "`bench/coach/coach-generate.sh`",
                     f"generate_text vs llama-bench tg{c['n_gen']} on a {c['n_prompt']}-token context, {c['threads']} threads", goal,
                     f"whole call **{f(c['ratio'])}**, token loop alone **{f(c['marginal_ratio'])}**; "
                     f"{c['tarnwell_ts']:.1f} vs {c['llama_bench_ts']:.1f} tokens/s (median of {c['rounds']} rounds)",
                     met(ok), r["load_average"]))
        before = COACH_FIXED_BEFORE_MS.get(c["model"])
        rows.append((f"Coach call before its first token, {c['model']}", "`bench/coach/coach-generate.sh`",
                     f"context, {c['n_prompt']}-token prompt and clean-up; llama-bench's prompt evaluation of that length for scale",
                     f"≤ half of before ({before:.0f} ms)" if before else "–",
                     f"**{c['fixed_ms']:.1f} ms** (llama-bench prompt {c['llama_bench_prompt_ms']:.1f} ms)",
                     met(None if before is None else c["fixed_ms"] <= before / 2), r["load_average"]))
r = result("startup")
if r:
    p, m, u = r["first_paint_ms"], r["rss_mib"], r["uss_mib"]
    a = r.get("anon_mib")
    rows.append(("Start-up to first painted `main`", "`bench/startup/run.sh`", "app (updater window, release check, then `main`) vs bare WebKitGTK window",
                 "≤ 1.15", f"**{f(p['ratio'])}** ({p['tarnwell']:.0f} ms vs {p['reference']:.0f} ms)", met(p["ratio"] is not None and p["ratio"] <= 1.15),
                 r["load_average"]))
    rows.append(("Memory at idle, all processes", "`bench/startup/run.sh`", "app vs bare WebKitGTK window", "RSS ≤ 1.15, USS ≤ 1.6",
                 f"RSS **{f(m['ratio'])}** ({m['tarnwell']:.0f} vs {m['reference']:.0f} MiB); USS **{f(u['ratio'])}** "
                 f"({u['tarnwell']:.0f} vs {u['reference']:.0f} MiB)" + (f"; anonymous {f(a['ratio'])} ({a['tarnwell']:.0f} vs {a['reference']:.0f} MiB)" if a else ""),
                 met(m["ratio"] is not None and u["ratio"] is not None and m["ratio"] <= 1.15 and u["ratio"] <= 1.6), r["load_average"]))
r = result("session")
if r:
    t, ref, q = r["tarnwell"], r["reference"], r["ratio"]
    ok = None
    if None not in (q["cpu_per_s"], q["rss_mib"], q["uss_mib"], q["frames_per_s"]):
        ok = q["cpu_per_s"] <= 1.2 and q["rss_mib"] <= 1.2 and q["uss_mib"] <= 1.2 and q["frames_per_s"] >= 0.95
    rows.append(("Focus session: attack phase with the camera", "`bench/session/run.sh`",
                 "app vs bare WebKitGTK window running only the same face detector on the same mock camera",
                 "processor, RSS, USS ≤ 1.2; frames analysed/s ≥ 0.95",
                 f"processor **{f(q['cpu_per_s'])}** ({t['cpu_per_s'] * 100:.0f} % vs {ref['cpu_per_s'] * 100:.0f} % of a core); "
                 f"RSS **{f(q['rss_mib'])}** ({t['rss_mib']:.0f} vs {ref['rss_mib']:.0f} MiB); USS **{f(q['uss_mib'])}** "
                 f"({t['uss_mib']:.0f} vs {ref['uss_mib']:.0f} MiB); anonymous {f(q['anon_mib'])} ({t['anon_mib']:.0f} vs {ref['anon_mib']:.0f} MiB); frames/s **{f(q['frames_per_s'])}** ({t['frames_per_s']:.1f} vs "
                 f"{ref['frames_per_s']:.1f}); processor per frame {f(q['cpu_ms_per_frame'])} ({f(t['cpu_ms_per_frame'], 1)} vs "
                 f"{f(ref['cpu_ms_per_frame'], 1)} ms)", met(ok), r["load_average"]))
r = result("rest")
if r:
    ref = r["reference"]["cpu_rest"]
    shown = [p for p in r["pages"] if p["name"] not in ("dashboard", "dashboard again")]
    cells = "; ".join(f"{p['name']} {f(p['ratio'])} ({p['cpu_rest'] * 100:.1f} %)" for p in shown)
    rows.append(("Pages of `main` at rest: processor, all processes", "`bench/rest/run.sh`",
                 f"each page vs the dashboard, {r['settle_s']}–{r['settle_s'] + r['measure_s']} s after it shows",
                 "within 3 % of a core of the dashboard",
                 f"{cells}; dashboard {ref * 100:.1f} %",
                 met(all(p["above_reference"] <= 0.03 for p in shown)), r["load_average"]))

print()
print("| Benchmark | Run | Ratio of | Goal | Last run | Met | Load average at its end |")
print("|---|---|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
missing = [n for n in os.environ.get("ONLY", "roundtrip pac mitm coach startup session rest").split() if result(n) is None]
if missing:
    print(f"\n(no result from: {', '.join(missing)}; see their logs in {out})")
try:
    print("\n" + open(os.path.join(out, "machine.txt")).read().strip())
except OSError:
    pass
print(f"\nlogs: {out}")
PY
