// The coach's inference engine on llama.cpp: which model file is active (settings key
// `ai_active_model`, models folder beside the executable), checking and loading it, and generating
// text from a chat-markup prompt.
//
// The coach's common road: get_model_path() -> load_model_direct() -> generate_text() with the
// caller's prompt and token limit -> the LoadedModel is released when it goes out of scope. Every
// step returns a complete, user-readable error text. Nothing is cached between calls: calls that
// overlap each load their own copy of the model. All functions run synchronously on the calling
// thread; coach commands run them on the runtime's CPU pool (Runtime::spawn_cpu) so inference
// never holds up countdown ticks or other tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

struct llama_model;

namespace tarnwell_lib::store {
class Store;
}

namespace tarnwell_lib::script::ai::agent {

inline constexpr const char* kLogTarget = "tarnwell_lib::script::ai::agent";
inline constexpr const char* kActiveModelKey = "ai_active_model";

// ---- llama.cpp backend ----

// Runs llama_backend_init once for the whole process; concurrent first callers wait for it.
// Never undone.
void ensure_backend();

// ---- active model ----

// Where get_model_path reads from. The defaults are the settings store "store.json", the
// running executable's path and the user's local data folder (where models live when the folder
// beside the executable cannot be written; empty: no such place); tests pass their own.
struct ModelPathSources {
  std::function<Result<std::shared_ptr<store::Store>>()> open_store;
  std::function<Result<std::filesystem::path>()> executable_path;
  std::function<std::filesystem::path()> local_data_dir;
};
ModelPathSources default_model_path_sources();

// Resolves `ai_active_model` to <models folder>/<folder>/<file> (models_folder.hpp) and checks that the file is a
// regular, non-empty file starting with the GGUF magic. Returns the path or the error text.
Result<std::filesystem::path> get_model_path(const ModelPathSources& sources);
Result<std::filesystem::path> get_model_path();

// Splits a stored `ai_active_model` value into its folder and file names: exactly two parts when
// split at every "/" and "\", each one plain path component (not empty, not "." or "..", no NUL).
std::optional<std::pair<std::string, std::string>> split_active_model(std::string_view value);

// ---- loading ----

// Owns one loaded llama.cpp model for one request; releasing it frees the model.
class LoadedModel {
 public:
  LoadedModel() = default;
  explicit LoadedModel(llama_model* model) : model_(model) {}
  llama_model* get() const { return model_.get(); }
  explicit operator bool() const { return model_ != nullptr; }

 private:
  struct Free {
    void operator()(llama_model* model) const;
  };
  std::unique_ptr<llama_model, Free> model_;
};

// Loads the model file with every layer requested on the GPU (n_gpu_layers 999; a CPU-only
// build keeps them on the CPU). Errors: "Failed to load model: " + the loader's text.
Result<LoadedModel> load_model_direct(const std::filesystem::path& path);

// ---- generation ----

inline constexpr std::int32_t kContextTokens = 2048;
inline constexpr std::int32_t kBatchTokens = 512;
inline constexpr float kTemperature = 0.7f;

// Generates at most max_tokens tokens after the prompt (complete chat markup) and returns the
// text as generated (not trimmed, possibly empty). Stops at an end-of-generation token or at a
// stop marker, which is cut off with everything after it. The model stays loaded.
Result<std::string> generate_text(const LoadedModel& model, std::string_view prompt, std::uint32_t max_tokens);

// The thread count of the context: the hardware threads available to this process, or 4.
std::int32_t inference_threads();

// ---- pure helpers (exposed for tests) ----

// One token id drawn from the softmax of logits / kTemperature over all n_vocab entries, with the
// random stream that `seed` starts (generate_text gives every token a fresh seed from the calling
// thread's generator). One pass over the logits, nothing sorted or allocated; entries whose
// weight underflows (more than about 60 below the largest logit) and NaN logits are never drawn.
std::int32_t draw_token(const float* logits, std::int32_t n_vocab, std::uint32_t seed);

// The stop markers, in order of precedence.
inline constexpr std::string_view kStopMarkers[] = {"<|end|>", "<|user|>", "<|system|>", "<|assistant|>", "<|", "|>"};

// If the output contains a stop marker, cuts it at the first occurrence of the first marker in
// precedence order (not the earliest one in the text) and returns true.
bool cut_at_stop_marker(std::string& output);

// What the renderer needs to know about one token.
struct TokenFacts {
  bool is_newline = false;   // the vocabulary's newline token
  std::uint32_t attrs = 0;   // llama_token_attr bits
  bool is_bos = false;
  bool is_eos = false;
};
// Calls llama_token_to_piece into a buffer of the given size (lstrip 0, special rendering on).
using PieceReader = std::function<std::int32_t(char* buffer, std::int32_t size)>;
// The text of one token; errors are "Unknown Token Type", "Insufficient Buffer Space {n}" and
// "FromUtf8Error ..." (without the "Failed to decode: " prefix).
Result<std::string> render_token(const TokenFacts& facts, const PieceReader& read_piece);

// Checks that bytes are UTF-8; the error describes the first bad sequence:
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
Result<void> check_utf8(std::string_view bytes);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A text between double quotes with back-slash escapes (\0 \t \n \r \" \\, other control and
// non-printable characters as \u{hex}). With lossy, invalid UTF-8 becomes U+FFFD first; without,
// each byte of an invalid sequence is written as \xNN.
std::string debug_quote(std::string_view bytes, bool lossy);

// Bytes in MB of 1,048,576 bytes with two decimals ("2.50").
std::string size_mb(std::uint64_t bytes);

}  // namespace tarnwell_lib::script::ai::agent
