// Small GGUF language models for tests, benchmarks and the demo services' model catalogue, made
// with ggml's gguf API from the phi-3 vocabulary that ships with the llama.cpp sources
// (it has the chat tokens <|system|>, <|user|>, <|assistant|> and <|end|>).
//
// - Random model: llama architecture, f32, random weights; produces arbitrary text.
// - Script model: a deterministic "next token" model (about 2 MB). Every token's embedding is a one-hot
//   vector, attention and feed-forward outputs are zero, so the hidden state is the current
//   token's one-hot vector and `output.weight` maps it to the next token. Any token that is not
//   part of the script leads to the script's first token; the last token leads to <|end|> (or to
//   itself, which generates forever). Sampling at any normal temperature gives exactly the script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "result.hpp"

namespace tarnwell_tools::model_gen {

using tarnwell_lib::Result;

struct RandomModel {
  std::uint32_t n_embd = 32;
  std::uint32_t n_layer = 2;
  std::uint32_t n_head = 4;
  std::uint32_t n_ff = 64;
  std::uint32_t seed = 1;
};

struct ScriptModel {
  std::string text;          // chat-markup tags become their special tokens
  bool repeat_last = false;  // the last token leads to itself instead of <|end|>
  // Size, for benchmarks: the extra layers and width cost as much to evaluate as real weights
  // (they are zeros, so the output stays the script). 0 = the smallest that works.
  std::uint32_t n_embd = 0;  // rounded up to a multiple of 16
  std::uint32_t n_layer = 1;
  std::uint32_t n_ff = 0;
};

struct ScriptInfo {
  std::vector<std::int32_t> tokens;  // the script's tokens, in order
  std::string output;                // the text generation yields (pieces joined, e.g. " Stay focused.")
};

// The vocabulary found by the build (TARNWELL_LLAMA_VOCAB in the environment overrides it).
std::filesystem::path default_vocab_path();

// Both write the file atomically (temporary file, then rename).
Result<void> write_random_model(const std::filesystem::path& vocab, const std::filesystem::path& out,
                                const RandomModel& options);
Result<ScriptInfo> write_script_model(const std::filesystem::path& vocab, const std::filesystem::path& out,
                                      const ScriptModel& options);

}  // namespace tarnwell_tools::model_gen
