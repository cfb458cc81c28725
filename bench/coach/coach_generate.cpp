// Tokens per second of the coach's generate_text on one model: one warm-up call, then timed
// calls of n tokens each (context creation and the short prompt included, as the coach pays
// them). The model must generate all n tokens (a script model made with --repeat-last does).
//
//   bench-coach-generate MODEL [N_TOKENS=128] [REPETITIONS=5]
// Prints one JSON object: {"threads", "n_gen", "reps", "n_prompt", "avg_ts", "stdev_ts",
// "fixed_ms", "marginal_ts"}: fixed_ms is a call with no tokens (context, prompt, clean-up: what a
// call costs before its first token), marginal_ts the rate of the token loop alone (sampling,
// rendering and one decode per token), n_prompt the prompt's length in tokens.
#include <llama.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log.hpp"
#include "script/ai/agent.hpp"

namespace agent = tarnwell_lib::script::ai::agent;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-coach-generate MODEL [N_TOKENS] [REPETITIONS]\n");
    return 2;
  }
  const std::uint32_t n_gen = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 128;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  tarnwell_lib::log::configure({.log_dir = {}, .to_stdout = false, .forward = {}, .now = {}});

  auto model = agent::load_model_direct(argv[1]);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  const std::string prompt = "<|system|>You are a focus coach.<|end|>\n<|user|>Go on.<|end|>\n<|assistant|>";
  const auto once = [&](std::uint32_t max_tokens) -> double {
    const auto start = std::chrono::steady_clock::now();
    auto text = agent::generate_text(*model, prompt, max_tokens);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().c_str());
      std::exit(1);
    }
    return seconds;
  };
  const llama_vocab* vocab = llama_model_get_vocab(model->get());
  const int n_prompt = -llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), nullptr, 0, true, true);
  once(n_gen);  // warm-up, as llama-bench does
  std::vector<double> ts;
  double fixed = 0, total = 0;
  for (int i = 0; i < reps; ++i) {
    const double t = once(n_gen);
    total += t;
    ts.push_back(n_gen / t);
    fixed += once(0);  // the same call without tokens: context, prompt and clean-up only
  }
  double sum = 0, sq = 0;
  for (const double t : ts) sum += t;
  const double avg = sum / ts.size();
  for (const double t : ts) sq += (t - avg) * (t - avg);
  const double stdev = ts.size() > 1 ? std::sqrt(sq / (ts.size() - 1)) : 0.0;
  const double per_call_ms = 1000.0 * fixed / reps;
  const double marginal = n_gen / ((total - fixed) / reps);
  std::printf(
      "{\"threads\": %d, \"n_gen\": %u, \"reps\": %d, \"n_prompt\": %d, \"avg_ts\": %.3f, \"stdev_ts\": %.3f, "
      "\"fixed_ms\": %.2f, \"marginal_ts\": %.3f}\n",
      agent::inference_threads(), n_gen, reps, n_prompt, avg, stdev, per_call_ms, marginal);
  return 0;
}
