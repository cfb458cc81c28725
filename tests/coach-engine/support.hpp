// Shared fixtures of the coach engine tests: a private temp folder laid out like an installation
// (bin/tarnwell with bin/models beside it), an in-memory settings store and generated models.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "log.hpp"
#include "model_gen.hpp"
#include "script/ai/agent.hpp"
#include "store.hpp"
#include "support/log_capture.hpp"
#include "support/memory_store.hpp"

namespace coach_test {

namespace fs = std::filesystem;
using tarnwell_lib::Json;
using tarnwell_lib::Result;
using tarnwell_test::LogCapture;
using tarnwell_test::MemoryStore;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarnwell-coach-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An installation in a temp folder: <root>/bin/tarnwell and <root>/bin/models.
class Install {
 public:
  Install() : store_(std::make_shared<MemoryStore>()) {}
  fs::path exe() const { return dir_.path() / "bin" / "tarnwell"; }
  fs::path models() const { return dir_.path() / "bin" / "models"; }
  fs::path root() const { return dir_.path(); }
  MemoryStore& store() { return *store_; }
  void set_active(Json value) { store_->set("ai_active_model", std::move(value)); }

  tarnwell_lib::script::ai::agent::ModelPathSources sources() const {
    auto store = store_;
    auto exe_path = exe();
    return {
        .open_store = [store]() -> Result<std::shared_ptr<tarnwell_lib::store::Store>> { return std::shared_ptr<tarnwell_lib::store::Store>(store); },
        .executable_path = [exe_path]() -> Result<fs::path> { return exe_path; },
        .local_data_dir = {},
    };
  }

 private:
  TempDir dir_;
  std::shared_ptr<MemoryStore> store_;
};

inline fs::path vocab_path() { return tarnwell_tools::model_gen::default_vocab_path(); }

inline fs::path make_random_model(const fs::path& out) {
  auto r = tarnwell_tools::model_gen::write_random_model(vocab_path(), out, {});
  if (!r) throw std::runtime_error(r.error());
  return out;
}

inline tarnwell_tools::model_gen::ScriptInfo make_script_model(const fs::path& out, const std::string& text,
                                                               bool repeat_last = false) {
  auto r = tarnwell_tools::model_gen::write_script_model(vocab_path(), out, {text, repeat_last});
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

// The coach's chat markup around a user question.
inline std::string chat_prompt(const std::string& user) {
  return "<|system|>You are a focus coach.<|end|>\n<|user|>" + user + "<|end|>\n<|assistant|>";
}

}  // namespace coach_test
