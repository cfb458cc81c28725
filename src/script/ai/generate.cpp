// Text generation: one fresh context per call, the prompt in one batch, then one token at a time
// drawn from the whole vocabulary at temperature 0.7 with a new seed per token.
#include <ggml-cpu.h>
#include <llama.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "script/ai/agent.hpp"

namespace tarnwell_lib::script::ai::agent {

namespace {

// A batch that refuses tokens beyond its capacity (llama_batch_init checks nothing) and is freed
// on every path.
class Batch {
 public:
  explicit Batch(std::int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
  ~Batch() { llama_batch_free(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  Result<void> add(llama_token token, llama_pos pos, bool logits) {
    if (batch_.n_tokens >= capacity_) return err("Insufficient Space of " + std::to_string(capacity_));
    const std::int32_t i = batch_.n_tokens;
    batch_.token[i] = token;
    batch_.pos[i] = pos;
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    batch_.logits[i] = logits ? 1 : 0;
    batch_.n_tokens = i + 1;
    return ok();
  }
  void clear() { batch_.n_tokens = 0; }
  std::int32_t size() const { return batch_.n_tokens; }
  const llama_batch& get() const { return batch_; }

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

struct ContextFree {
  void operator()(llama_context* ctx) const { llama_free(ctx); }
};

struct ThreadpoolFree {
  void operator()(ggml_threadpool* pool) const { ggml_threadpool_free(pool); }
};

std::string decode_error_text(std::int32_t rc) {
  switch (rc) {
    case 1: return "Decode Error 1: NoKvCacheSlot";
    case -1: return "Decode Error -1: n_tokens == 0";
    default: return "Decode Error " + std::to_string(rc) + ": unknown";
  }
}

Result<void> decode(llama_context* ctx, const Batch& batch) {
  const std::int32_t rc = llama_decode(ctx, batch.get());
  if (rc != 0) return err("Failed to decode: " + decode_error_text(rc));
  return ok();
}

Result<std::vector<llama_token>> tokenize(const llama_vocab* vocab, std::string_view prompt) {
  if (const auto nul = prompt.find('\0'); nul != std::string_view::npos) {
    return err("Failed to tokenize: nul byte found in provided data at position: " + std::to_string(nul));
  }
  if (prompt.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return err("Failed to tokenize: out of range integral type conversion attempted");
  }
  const auto length = static_cast<std::int32_t>(prompt.size());
  std::vector<llama_token> tokens(prompt.size() / 2 + 2);
  std::int32_t n = llama_tokenize(vocab, prompt.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                  /*add_special=*/true, /*parse_special=*/true);
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    n = llama_tokenize(vocab, prompt.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), true, true);
    if (n < 0) return err("Failed to tokenize: out of range integral type conversion attempted");
  }
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// A random generator private to the calling thread, seeded from the system's entropy.
std::uint32_t fresh_seed() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

Result<std::string> render(const llama_vocab* vocab, llama_token token) {
  TokenFacts facts;
  facts.is_newline = token == llama_vocab_nl(vocab);
  facts.attrs = static_cast<std::uint32_t>(llama_vocab_get_attr(vocab, token));
  facts.is_bos = token == llama_vocab_bos(vocab);
  facts.is_eos = token == llama_vocab_eos(vocab);
  return render_token(facts, [&](char* buffer, std::int32_t size) {
    return llama_token_to_piece(vocab, token, buffer, size, /*lstrip=*/0, /*special=*/true);
  });
}

// CPU quota of the process's cgroup (v2), in whole CPUs rounded up, or 0 when unlimited.
unsigned cgroup_cpu_limit() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
  const double q = std::strtod(quota.c_str(), nullptr);
  if (q <= 0) return 0;
  return static_cast<unsigned>(std::ceil(q / period));
}

}  // namespace

std::int32_t inference_threads() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (const unsigned limit = cgroup_cpu_limit(); limit > 0 && n > 0) n = std::min(n, limit);
  return n == 0 ? 4 : static_cast<std::int32_t>(std::min<unsigned>(n, INT32_MAX));
}

Result<std::string> generate_text(const LoadedModel& model, std::string_view prompt, std::uint32_t max_tokens) {
  // 1-3. A fresh context.
  llama_context_params params = llama_context_default_params();
  params.n_ctx = kContextTokens;
  params.n_batch = kBatchTokens;
  params.n_threads = inference_threads();
  // The prompt keeps the library's batch thread count (4), but never more threads than the
  // process may run on: llama.cpp's workers spin at barriers, and four of them sharing one or
  // two CPUs make a short prompt take seconds.
  params.n_threads_batch = std::min(params.n_threads_batch, params.n_threads);
  ensure_backend();
  // The call's own worker threads, started once and kept until the call ends (without them the
  // CPU back end starts and joins a set of threads for every evaluation, that is for every
  // token). They sleep until the prompt is evaluated and are gone when the call returns.
  ggml_threadpool_params pool_params = ggml_threadpool_params_default(params.n_threads);
  pool_params.paused = true;
  std::unique_ptr<ggml_threadpool, ThreadpoolFree> pool(ggml_threadpool_new(&pool_params));
  std::unique_ptr<llama_context, ContextFree> ctx(model ? llama_init_from_model(model.get(), params) : nullptr);
  if (!ctx) return err("Failed to create context: null reference from llama.cpp");
  if (pool) llama_attach_threadpool(ctx.get(), pool.get(), nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  // 4-6. The prompt, evaluated in one batch.
  auto tokens = tokenize(vocab, prompt);
  if (!tokens) return err(tokens.error());
  Batch batch(kBatchTokens);
  const auto n_prompt = static_cast<std::int32_t>(tokens->size());
  for (std::int32_t i = 0; i < n_prompt; ++i) {
    if (auto added = batch.add((*tokens)[static_cast<std::size_t>(i)], i, i == n_prompt - 1); !added) {
      return err("Failed to add token: " + added.error());
    }
  }
  if (auto r = decode(ctx.get(), batch); !r) return err(r.error());

  // 7-14. One token per step.
  const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
  std::string output;
  std::int32_t fed_back = 0;
  for (std::uint32_t step = 0; step < max_tokens; ++step) {
    const float* logits = llama_get_logits_ith(ctx.get(), batch.size() - 1);
    if (logits == nullptr) return err("Failed to decode: " + decode_error_text(-1));
    const llama_token token = draw_token(logits, n_vocab, fresh_seed());
    if (llama_vocab_is_eog(vocab, token)) break;

    auto piece = render(vocab, token);
    if (!piece) return err("Failed to decode: " + piece.error());
    output += *piece;
    if (cut_at_stop_marker(output)) break;

    batch.clear();
    if (auto added = batch.add(token, n_prompt + fed_back, true); !added) {
      return err("Failed to add token: " + added.error());
    }
    ++fed_back;
    if (auto r = decode(ctx.get(), batch); !r) return err(r.error());
  }
  return output;
}

}  // namespace tarnwell_lib::script::ai::agent
