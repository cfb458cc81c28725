#include "model_gen.hpp"

#include <ggml.h>
#include <gguf.h>
#include <llama.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string_view>

#ifndef TARNWELL_LLAMA_VOCAB
#define TARNWELL_LLAMA_VOCAB ""
#endif

namespace tarnwell_tools::model_gen {

using tarnwell_lib::err;
using tarnwell_lib::ok;

namespace {

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

struct Shape {
  std::uint32_t n_embd, n_layer, n_head, n_ff, n_vocab;
};

// The tensors of a model, in the order they are written; data is kept as f32 and converted when
// a tensor is stored as f16.
struct Tensor {
  std::string name;
  std::vector<std::int64_t> ne;
  std::vector<float> data;
  ggml_type type = GGML_TYPE_F32;
  std::vector<ggml_fp16_t> half;  // the f16 form, filled at writing
};
struct Tensors {
  std::vector<Tensor> list;
  std::vector<float>& add(const std::string& name, std::vector<std::int64_t> ne, float fill = 0.0f) {
    std::size_t n = 1;
    for (const auto d : ne) n *= static_cast<std::size_t>(d);
    list.push_back({name, std::move(ne), std::vector<float>(n, fill), GGML_TYPE_F32, {}});
    return list.back().data;
  }
};

// Every tensor the llama architecture needs, zero-filled (norms filled with ones).
Tensors llama_tensors(const Shape& s) {
  Tensors t;
  const std::int64_t e = s.n_embd, v = s.n_vocab, f = s.n_ff;
  t.add("token_embd.weight", {e, v});
  t.add("output_norm.weight", {e}, 1.0f);
  t.add("output.weight", {e, v});
  for (std::uint32_t i = 0; i < s.n_layer; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    t.add(b + "attn_norm.weight", {e}, 1.0f);
    t.add(b + "attn_q.weight", {e, e});
    t.add(b + "attn_k.weight", {e, e});
    t.add(b + "attn_v.weight", {e, e});
    t.add(b + "attn_output.weight", {e, e});
    t.add(b + "ffn_norm.weight", {e}, 1.0f);
    t.add(b + "ffn_gate.weight", {e, f});
    t.add(b + "ffn_down.weight", {f, e});
    t.add(b + "ffn_up.weight", {e, f});
  }
  return t;
}

Tensor& tensor(Tensors& t, const std::string& name) {
  for (auto& x : t.list) {
    if (x.name == name) return x;
  }
  std::abort();  // names come from llama_tensors
}

Result<GgufPtr> read_vocab(const std::filesystem::path& vocab, std::uint32_t& n_vocab) {
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  GgufPtr src(gguf_init_from_file(vocab.c_str(), params));
  if (!src) return err("cannot read the vocabulary " + vocab.string());
  const std::int64_t tokens = gguf_find_key(src.get(), "tokenizer.ggml.tokens");
  if (tokens < 0) return err("no tokenizer.ggml.tokens in " + vocab.string());
  n_vocab = static_cast<std::uint32_t>(gguf_get_arr_n(src.get(), tokens));
  return src;
}

Result<void> write_model(const GgufPtr& vocab, const std::filesystem::path& out, const Shape& s, const std::string& name,
                         Tensors& tensors) {
  GgufPtr ctx(gguf_init_empty());
  // The tokenizer, copied whole; the architecture keys of the vocabulary's own model are dropped.
  gguf_set_kv(ctx.get(), vocab.get());
  std::vector<std::string> drop;
  for (std::int64_t i = 0; i < gguf_get_n_kv(ctx.get()); ++i) {
    const std::string key = gguf_get_key(ctx.get(), i);
    if (key.rfind("tokenizer.", 0) != 0) drop.push_back(key);
  }
  for (const auto& key : drop) gguf_remove_key(ctx.get(), key.c_str());

  gguf_set_val_str(ctx.get(), "general.architecture", "llama");
  gguf_set_val_str(ctx.get(), "general.name", name.c_str());
  gguf_set_val_u32(ctx.get(), "general.file_type", 0);  // all f32
  gguf_set_val_u32(ctx.get(), "llama.context_length", 4096);
  gguf_set_val_u32(ctx.get(), "llama.embedding_length", s.n_embd);
  gguf_set_val_u32(ctx.get(), "llama.block_count", s.n_layer);
  gguf_set_val_u32(ctx.get(), "llama.feed_forward_length", s.n_ff);
  gguf_set_val_u32(ctx.get(), "llama.attention.head_count", s.n_head);
  gguf_set_val_u32(ctx.get(), "llama.attention.head_count_kv", s.n_head);
  gguf_set_val_u32(ctx.get(), "llama.rope.dimension_count", s.n_embd / s.n_head);
  gguf_set_val_f32(ctx.get(), "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(ctx.get(), "llama.vocab_size", s.n_vocab);

  ggml_init_params params{ggml_tensor_overhead() * (tensors.list.size() + 1), nullptr, /*no_alloc=*/true};
  std::unique_ptr<ggml_context, GgmlFree> meta(ggml_init(params));
  if (!meta) return err("ggml_init failed");
  for (auto& x : tensors.list) {
    ggml_tensor* t = x.ne.size() == 1 ? ggml_new_tensor_1d(meta.get(), x.type, x.ne[0])
                                      : ggml_new_tensor_2d(meta.get(), x.type, x.ne[0], x.ne[1]);
    ggml_set_name(t, x.name.c_str());
    gguf_add_tensor(ctx.get(), t);
    if (x.type == GGML_TYPE_F16) {
      x.half.resize(x.data.size());
      ggml_fp32_to_fp16_row(x.data.data(), x.half.data(), static_cast<std::int64_t>(x.data.size()));
      gguf_set_tensor_data(ctx.get(), x.name.c_str(), x.half.data());
    } else {
      gguf_set_tensor_data(ctx.get(), x.name.c_str(), x.data.data());
    }
  }

  std::error_code ec;
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  const std::filesystem::path tmp = out.string() + ".tmp-" + std::to_string(::getpid());
  if (!gguf_write_to_file(ctx.get(), tmp.c_str(), /*only_meta=*/false)) {
    std::filesystem::remove(tmp, ec);
    return err("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return err("cannot rename " + tmp.string() + " to " + out.string());
  }
  return ok();
}

}  // namespace

std::filesystem::path default_vocab_path() {
  if (const char* env = std::getenv("TARNWELL_LLAMA_VOCAB"); env && *env) return env;
  return TARNWELL_LLAMA_VOCAB;
}

Result<void> write_random_model(const std::filesystem::path& vocab, const std::filesystem::path& out,
                                const RandomModel& o) {
  if (o.n_head == 0 || o.n_embd % o.n_head != 0 || (o.n_embd / o.n_head) % 2 != 0) {
    return err("n_embd must be a multiple of n_head with an even head size");
  }
  std::uint32_t n_vocab = 0;
  auto src = read_vocab(vocab, n_vocab);
  if (!src) return err(src.error());
  const Shape shape{o.n_embd, o.n_layer, o.n_head, o.n_ff, n_vocab};
  Tensors tensors = llama_tensors(shape);
  std::mt19937 rng(o.seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  for (auto& t : tensors.list) {
    if (t.name.find("norm") != std::string::npos) continue;
    for (auto& x : t.data) x = normal(rng);
  }
  return write_model(*src, out, shape, "tarnwell random test model", tensors);
}

Result<ScriptInfo> write_script_model(const std::filesystem::path& vocab, const std::filesystem::path& out,
                                      const ScriptModel& o) {
  std::uint32_t n_vocab = 0;
  auto src = read_vocab(vocab, n_vocab);
  if (!src) return err(src.error());

  // The script's tokens, through the vocabulary's own tokenizer.
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(vocab.c_str(), params));
  if (!model) return err("cannot load the vocabulary " + vocab.string());
  const llama_vocab* v = llama_model_get_vocab(model.get());
  const auto tokenize = [&](const std::string& text) {
    std::vector<llama_token> tokens(text.size() + 8);
    const std::int32_t n = llama_tokenize(v, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                          static_cast<std::int32_t>(tokens.size()), false, true);
    tokens.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return tokens;
  };
  const std::vector<llama_token> end = tokenize("<|end|>");
  if (end.size() != 1 || !llama_vocab_is_eog(v, end[0])) return err("the vocabulary has no <|end|> token");

  ScriptInfo info;
  const std::vector<llama_token> script = tokenize(o.text);
  std::set<llama_token> seen;
  for (const llama_token t : script) {
    if (!seen.insert(t).second) return err("the script repeats token " + std::to_string(t) + ": its successor would be ambiguous");
    if (llama_vocab_is_eog(v, t)) return err("the script contains an end-of-generation token");
    const auto attrs = llama_vocab_get_attr(v, t);
    if ((attrs & LLAMA_TOKEN_ATTR_BYTE) && t != llama_vocab_nl(v)) {
      return err("the script needs byte tokens; use text the vocabulary has pieces for");
    }
    info.tokens.push_back(t);
    if (t == llama_vocab_nl(v)) {
      info.output += "\n";
    } else {
      char piece[256];
      const std::int32_t n = llama_token_to_piece(v, t, piece, sizeof piece, 0, true);
      if (n > 0) info.output.append(piece, static_cast<std::size_t>(n));
    }
  }

  // Dimension 0 stands for "any other token"; script token i owns dimension 1 + i. The two
  // vocabulary-sized tensors are f16 (1 and 10 are exact) to keep the file small.
  std::uint32_t n_embd = 16;
  while (n_embd < script.size() + 1 || n_embd < o.n_embd) n_embd += 16;
  if (o.n_layer == 0) return err("a model needs at least one layer");
  const Shape shape{n_embd, o.n_layer, n_embd / 16, o.n_ff == 0 ? n_embd : o.n_ff, n_vocab};
  Tensors tensors = llama_tensors(shape);
  Tensor& embd_tensor = tensor(tensors, "token_embd.weight");
  Tensor& output_tensor = tensor(tensors, "output.weight");
  embd_tensor.type = output_tensor.type = GGML_TYPE_F16;
  auto& embd = embd_tensor.data;
  auto& output = output_tensor.data;
  std::map<llama_token, std::uint32_t> dim;
  for (std::size_t i = 0; i < script.size(); ++i) dim[script[i]] = static_cast<std::uint32_t>(i + 1);
  for (std::uint32_t t = 0; t < n_vocab; ++t) {
    const auto it = dim.find(static_cast<llama_token>(t));
    embd[static_cast<std::size_t>(t) * n_embd + (it == dim.end() ? 0 : it->second)] = 1.0f;
  }
  const float weight = 10.0f;
  const auto link = [&](std::uint32_t from_dim, llama_token to) {
    output[static_cast<std::size_t>(to) * n_embd + from_dim] = weight;
  };
  if (script.empty()) {
    link(0, end[0]);
  } else {
    link(0, script[0]);
    for (std::size_t i = 0; i + 1 < script.size(); ++i) link(dim[script[i]], script[i + 1]);
    link(dim[script.back()], o.repeat_last ? script.back() : end[0]);
  }
  if (auto r = write_model(*src, out, shape, "tarnwell script test model", tensors); !r) return err(r.error());
  return info;
}

}  // namespace tarnwell_tools::model_gen
