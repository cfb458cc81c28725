// tarnwell-model-gen: writes a small GGUF model made from the phi-3 vocabulary.
//
//   tarnwell-model-gen random --out FILE [--n-embd 32] [--layers 2] [--heads 4] [--ff 64] [--seed 1]
//   tarnwell-model-gen script --out FILE --text TEXT [--repeat-last] [--n-embd N] [--layers N] [--ff N]
//   common: [--vocab ggml-vocab-phi-3.gguf]
//
// Prints one JSON object: {"file", "bytes"} and, for a script model, "output" (the exact text
// that generation yields) and "tokens".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "model_gen.hpp"

namespace mg = tarnwell_tools::model_gen;

namespace {

int usage() {
  std::cerr << "usage: tarnwell-model-gen random --out FILE [--n-embd N] [--layers N] [--heads N] [--ff N] [--seed N]\n"
               "       tarnwell-model-gen script --out FILE --text TEXT [--repeat-last] [--n-embd N] [--layers N] [--ff N]\n"
               "       (both take --vocab FILE; default: the llama.cpp build's ggml-vocab-phi-3.gguf)\n";
  return 2;
}

bool parse_u32(const std::string& text, std::uint32_t& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string kind = argv[1];
  std::string out, text, vocab = mg::default_vocab_path().string();
  bool have_text = false;
  mg::RandomModel random;
  mg::ScriptModel script;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--repeat-last") {
      script.repeat_last = true;
      continue;
    }
    if (!(v = value())) return usage();
    bool good = true;
    if (arg == "--out") out = v;
    else if (arg == "--vocab") vocab = v;
    else if (arg == "--text") text = v, have_text = true;
    else if (arg == "--n-embd") good = parse_u32(v, random.n_embd) && parse_u32(v, script.n_embd);
    else if (arg == "--layers") good = parse_u32(v, random.n_layer) && parse_u32(v, script.n_layer);
    else if (arg == "--heads") good = parse_u32(v, random.n_head);
    else if (arg == "--ff") good = parse_u32(v, random.n_ff) && parse_u32(v, script.n_ff);
    else if (arg == "--seed") good = parse_u32(v, random.seed);
    else good = false;
    if (!good) return usage();
  }
  if (out.empty()) return usage();

  nlohmann::ordered_json report;
  if (kind == "random") {
    if (auto r = mg::write_random_model(vocab, out, random); !r) {
      std::cerr << "tarnwell-model-gen: " << r.error() << "\n";
      return 1;
    }
  } else if (kind == "script" && have_text) {
    script.text = text;
    auto r = mg::write_script_model(vocab, out, script);
    if (!r) {
      std::cerr << "tarnwell-model-gen: " << r.error() << "\n";
      return 1;
    }
    report["output"] = r->output;
    report["tokens"] = r->tokens;
  } else {
    return usage();
  }
  std::error_code ec;
  report["bytes"] = std::filesystem::file_size(out, ec);
  report["file"] = out;
  std::cout << report.dump() << "\n";
  return 0;
}
