#!/usr/bin/env bash
# Coach generation speed: tokens per second of generate_text against llama.cpp's own llama-bench
# (tg, built here from the same source bundle, patches and build flags as the app's llama.cpp) on
# the same generated model with the same thread count, in one run. Two model sizes by default:
# the small test size and one closer to a real coach. Prints per size the whole call (context,
# prompt and tokens, as the coach pays them), the token loop alone, and the cost of a call before
# its first token next to llama-bench's time for a prompt of the same length.
#
#   bench/coach/coach-generate.sh [THREADS (default: min(4, nproc))] [N_TOKENS (default 128)]
#   COACH_BENCH_SIZES="512 8 1408;1536 12 4096" ROUNDS=3 REPS=3 bench/coach/coach-generate.sh
#
# Each size is a script model that never ends its turn (so both programs generate every token):
# "WIDTH LAYERS FF" (512 8 1408 is about 170 MB, 1536 12 4096 about 1.5 GB). Both programs run
# pinned to the same CPUs and take turns: ROUNDS rounds of REPS repetitions each, ours first in odd
# rounds and llama-bench first in even ones, so load from elsewhere falls on both alike; the ratios
# are medians over the rounds.
# COACH_BENCH_SIZE="W L F" (one size) is still understood.
set -euo pipefail
cd "$(dirname "$0")/../.."

threads="${1:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
n_gen="${2:-128}"
rounds="${ROUNDS:-5}"
reps="${REPS:-3}"
sizes="${COACH_BENCH_SIZES:-${COACH_BENCH_SIZE:-512 8 1408;1536 12 4096}}"
build_dir="${TARNWELL_BUILD_DIR:-build}"

root=$(bash scripts/llama.sh --root)
llama_bench=$(bash scripts/llama.sh --bench)

cmake --build "$build_dir" --target bench-coach-generate tarnwell-model-gen >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpus="0-$(( threads - 1 ))"
results=()

IFS=';' read -ra size_list <<<"$sizes"
for size in "${size_list[@]}"; do
  read -r width layers ff <<<"$size"
  model="$work/bench-$width-$layers-$ff.gguf"
  "$build_dir/tools/model-gen/tarnwell-model-gen" script --out "$model" --text "Again" --repeat-last \
    --n-embd "$width" --layers "$layers" --ff "$ff" >/dev/null 2>&1
  echo "== model width $width, $layers layers, ff $ff ($(( $(stat -c %s "$model") / 1048576 )) MiB), $threads threads on CPUs $cpus" >&2
  ours=()
  theirs=()
  # The prompt's length in tokens, for llama-bench's context depth and prompt size.
  n_prompt=$(taskset -c "$cpus" "$build_dir/bench/coach/bench-coach-generate" "$model" 1 1 | sed -n 's/.*"n_prompt": \([0-9]*\).*/\1/p')
  for round in $(seq 1 "$rounds"); do
    run_ours() { o=$(taskset -c "$cpus" "$build_dir/bench/coach/bench-coach-generate" "$model" "$n_gen" "$reps"); }
    # tg on top of a context already holding the prompt's n_prompt tokens (-d), as generate_text's
    # tokens are; pp of a prompt of that length from an empty context, as generate_text's prompt.
    run_theirs() {
      tg=$(taskset -c "$cpus" "$llama_bench" -m "$model" -p 0 -n "$n_gen" -d "$n_prompt" -t "$threads" -r "$reps" -o json 2>/dev/null)
      pp=$(taskset -c "$cpus" "$llama_bench" -m "$model" -p "$n_prompt" -n 0 -t "$threads" -r "$reps" -o json 2>/dev/null)
    }
    # Who goes first alternates: a machine that speeds up or slows down over a round favours neither.
    if [ $((round % 2)) -eq 1 ]; then run_ours; run_theirs; else run_theirs; run_ours; fi
    t=$(node -e 'console.log(JSON.stringify([...JSON.parse(process.argv[1]), ...JSON.parse(process.argv[2])]))' "$tg" "$pp")
    echo "   round $round: ours $o" >&2
    ours+=("$o")
    theirs+=("$t")
  done
  results+=("$(MODEL_SIZE="width $width, $layers layers, ff $ff" node - "$threads" "$n_gen" "${#ours[@]}" "${ours[@]}" "${theirs[@]}" <<'JS'
const [threads, nGen, n] = [+process.argv[2], +process.argv[3], +process.argv[4]];
const ours = process.argv.slice(5, 5 + n).map((s) => JSON.parse(s));
const theirs = process.argv.slice(5 + n, 5 + 2 * n).map((s) => JSON.parse(s));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
for (const o of ours) if (o.threads !== threads) throw new Error(`generate_text used ${o.threads} threads, llama-bench ${threads}`);
const rounds = ours.map((o, i) => {
  const pp = theirs[i].find((t) => t.n_prompt > 0 && t.n_gen === 0 && t.n_depth === 0);
  const tg = theirs[i].find((t) => t.n_gen > 0 && t.n_prompt === 0 && t.n_depth === o.n_prompt);
  if (tg.n_threads !== threads) throw new Error(`llama-bench used ${tg.n_threads} threads`);
  return { ours_ts: o.avg_ts, marginal_ts: o.marginal_ts, fixed_ms: o.fixed_ms, n_prompt: o.n_prompt,
           bench_ts: tg.avg_ts, bench_prompt_ms: pp.avg_ns / 1e6,
           ratio: o.avg_ts / tg.avg_ts, marginal_ratio: o.marginal_ts / tg.avg_ts };
});
const r = (x, d = 3) => Math.round(x * 10 ** d) / 10 ** d;
const out = {
  model: process.env.MODEL_SIZE, threads, n_gen: nGen, rounds: rounds.length,
  tarnwell_ts: r(median(rounds.map((x) => x.ours_ts))), llama_bench_ts: r(median(rounds.map((x) => x.bench_ts))),
  ratio: r(median(rounds.map((x) => x.ratio))), marginal_ratio: r(median(rounds.map((x) => x.marginal_ratio))),
  fixed_ms: r(median(rounds.map((x) => x.fixed_ms)), 1), n_prompt: rounds[0].n_prompt,
  llama_bench_prompt_ms: r(median(rounds.map((x) => x.bench_prompt_ms)), 1),
  per_round: rounds.map((x) => ({ ratio: r(x.ratio), marginal_ratio: r(x.marginal_ratio), fixed_ms: r(x.fixed_ms, 1) })),
};
const f = (x) => x.toFixed(2);
console.error(`   generate_text ${f(out.tarnwell_ts)} tokens/s, llama-bench tg${nGen} @ d${out.n_prompt} ${f(out.llama_bench_ts)} tokens/s: ratio ${f(out.ratio)} (goal >= 0.9 on the larger model); token loop alone ${f(out.marginal_ratio)} (goal >= 0.97)`);
console.error(`   per call before the first token: ${out.fixed_ms} ms (context, ${out.n_prompt}-token prompt, clean-up); llama-bench evaluates the same prompt length in ${out.llama_bench_prompt_ms} ms`);
console.log(JSON.stringify(out));
JS
)")
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "RESULT {\"sizes\": [$(IFS=,; echo "${results[*]}")], \"load_average\": \"$load\"}"
