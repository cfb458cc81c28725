#!/usr/bin/env bash
# Coach generation speed: tokens per second of generate_text against llama.cpp's own llama-bench
# (tg, built here from the same source bundle as the app's llama.cpp) on the same generated model
# and the same thread count, in one run. Prints both figures and their ratio (goal: >= 0.95).
#
#   bench/coach/coach-generate.sh [THREADS (default: min(4, nproc))] [N_TOKENS (default 128)]
#
# The model is a script model that never ends its turn (so both programs generate every token),
# by default 8 layers of width 512 and feed-forward 1408 (about 170 MB); COACH_BENCH_SIZE="WIDTH
# LAYERS FF" picks another size. Both programs run pinned to the same CPUs, one after the other.
set -euo pipefail
cd "$(dirname "$0")/../.."

threads="${1:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
n_gen="${2:-128}"
build_dir="${TARNWELL_BUILD_DIR:-build}"

root=$(bash scripts/llama.sh --root)
bench_root="$root-bench"
llama_bench="$bench_root/build/bin/llama-bench"
if [ ! -f "$bench_root/.complete" ]; then
  echo "coach-generate: building llama-bench from the same bundle (once)" >&2
  rm -rf "$bench_root"
  mkdir -p "$bench_root"
  git -c advice.detachedHead=false clone -q "$root/gitRelease.bundle" "$bench_root/src"
  flags=$(sed -n 's/^flags //p' "$root/.complete")
  # shellcheck disable=SC2086  # the recorded flags are one word each
  cmake -S "$bench_root/src" -B "$bench_root/build" -G Ninja $flags \
    -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON >"$bench_root/configure.log" 2>&1
  cmake --build "$bench_root/build" -j "$(nproc)" --target llama-bench >"$bench_root/build.log" 2>&1
  touch "$bench_root/.complete"
fi

cmake --build "$build_dir" --target bench-coach-generate tarnwell-model-gen >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r width layers ff <<<"${COACH_BENCH_SIZE:-512 8 1408}"
"$build_dir/tools/model-gen/tarnwell-model-gen" script --out "$work/bench.gguf" --text "Again" --repeat-last \
  --n-embd "$width" --layers "$layers" --ff "$ff" >/dev/null 2>&1

cpus="0-$(( threads - 1 ))"
ours=$(taskset -c "$cpus" "$build_dir/bench/coach/bench-coach-generate" "$work/bench.gguf" "$n_gen" 5)
theirs=$(taskset -c "$cpus" "$llama_bench" -m "$work/bench.gguf" -p 0 -n "$n_gen" -t "$threads" -r 5 -o json 2>/dev/null)

MODEL_SIZE="width $width, $layers layers, ff $ff" node - "$ours" "$theirs" "$threads" "$n_gen" <<'JS'
const [ours, theirsAll, threads, nGen] = [JSON.parse(process.argv[2]), JSON.parse(process.argv[3]), +process.argv[4], process.argv[5]];
const theirs = theirsAll[0];
if (ours.threads !== threads) throw new Error(`generate_text used ${ours.threads} threads, llama-bench ${threads}`);
const f = (x) => x.toFixed(2);
console.log(`coach generate_text: ${f(ours.avg_ts)} ± ${f(ours.stdev_ts)} tokens/s`);
console.log(`  of which per call without tokens (context, prompt): ${ours.fixed_ms.toFixed(1)} ms; token loop alone: ${f(ours.marginal_ts)} tokens/s (${(ours.marginal_ts / theirs.avg_ts).toFixed(3)} of llama-bench)`);
console.log(`llama-bench tg${nGen}:   ${f(theirs.avg_ts)} ± ${f(theirs.stddev_ts)} tokens/s`);
console.log(`ratio (goal >= 0.95): ${(ours.avg_ts / theirs.avg_ts).toFixed(3)}  [${threads} threads, ${nGen} tokens, 5 repetitions, model ${process.env.MODEL_SIZE}]`);
const load = require('node:fs').readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log('RESULT ' + JSON.stringify({
  tarnwell_ts: ours.avg_ts, llama_bench_ts: theirs.avg_ts, ratio: Math.round((ours.avg_ts / theirs.avg_ts) * 1000) / 1000,
  marginal_ratio: Math.round((ours.marginal_ts / theirs.avg_ts) * 1000) / 1000, threads, n_gen: Number(nGen),
  model: process.env.MODEL_SIZE, load_average: load }));
JS
