// Which model folders list as downloaded, and which names delete_model accepts.
#include <gtest/gtest.h>

#include "integrations/support.hpp"
#include "script/ai/models.hpp"

namespace {

using namespace tarnwell_test;
namespace agent = tarnwell_lib::script::ai::agent;
namespace fs = std::filesystem;

struct Models {
  TempDir tmp;
  agent::ModelSources sources;
  Models() {
    sources.executable_path = [this]() -> tarnwell_lib::Result<fs::path> { return tmp.path() / "app" / "tarnwell"; };
  }
  fs::path dir() const { return tmp.path() / "app" / "models"; }
  void touch(const fs::path& rel, const std::string& content = "") {
    fs::create_directories((dir() / rel).parent_path());
    std::ofstream(dir() / rel) << content;
  }
  std::set<std::string> listed() {
    auto r = agent::get_downloaded_models(sources);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::set<std::string>(r->begin(), r->end()) : std::set<std::string>{};
  }
};

TEST(ModelListing, WhichFoldersCount) {
  Models m;
  m.touch("ok/x.gguf");
  m.touch("ok/tokenizer.json");
  m.touch("double/x.tar.gguf");
  m.touch("double/tokenizer.json");
  m.touch("upper/x.GGUF");
  m.touch("upper/tokenizer.json");
  m.touch("hidden/.gguf");
  m.touch("hidden/tokenizer.json");
  m.touch("no-tokenizer/x.gguf");
  fs::create_directories(m.dir() / "subfolder" / "y.gguf");
  m.touch("subfolder/tokenizer.json");
  m.touch("linked-tok/x.gguf");
  m.touch("real-tokenizer.json");
  fs::create_symlink(m.dir() / "real-tokenizer.json", m.dir() / "linked-tok" / "tokenizer.json");
  m.touch("dangling-tok/x.gguf");
  fs::create_symlink(m.dir() / "nowhere", m.dir() / "dangling-tok" / "tokenizer.json");
  fs::create_directory_symlink(m.dir() / "ok", m.dir() / "link-to-ok");
  m.touch(std::string("bad\xff") + "name/x.gguf");
  m.touch(std::string("bad\xff") + "name/tokenizer.json");
  m.touch("plain.gguf");

  EXPECT_EQ(m.listed(), (std::set<std::string>{"ok", "double", "subfolder", "linked-tok"}));
}

TEST(ModelListing, MissingOrUnreadableModelsDirectoryGivesAnEmptyList) {
  {
    Models m;
    LogCapture logs;
    EXPECT_TRUE(m.listed().empty());
    EXPECT_TRUE(logs.records().empty());
  }
  Models m;
  fs::create_directories(m.dir().parent_path());
  std::ofstream(m.dir()) << "not a folder";
  LogCapture logs;
  EXPECT_TRUE(m.listed().empty());
  bool warned = false;
  for (const auto& r : logs.records()) warned |= r.message.rfind("Failed to read models directory: ", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST(ModelDeletion, RefusalsAndRemovals) {
  struct Case {
    std::string name;
    std::string expected;  // "" = deleted
  };
  const std::vector<Case> cases = {
      {"", "Model folder not found: "},
      {".", "Model folder not found: ."},
      {"..", "Model folder not found: .."},
      {"a/b", "Model folder not found: a/b"},
      {"/abs", "Model folder not found: /abs"},
      {std::string("ok\0x", 4), std::string("Model folder not found: ok\0x", 28)},
      {"missing", "Model folder not found: missing"},
      {"dangling", "Model folder not found: dangling"},
      {"plain", "Failed to delete model folder: Not a directory (os error 20)"},
      {"ok", ""},
      {"link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Models m;
    m.touch("ok/x.gguf");
    m.touch("ok/tokenizer.json");
    m.touch("a/b/x.gguf");
    m.touch("plain", "keep");
    fs::create_directories(m.tmp.path() / "outside");
    std::ofstream(m.tmp.path() / "outside" / "x.gguf") << "";
    fs::create_directory_symlink(m.tmp.path() / "outside", m.dir() / "link");
    fs::create_symlink(m.dir() / "nowhere", m.dir() / "dangling");
    fs::create_directories(m.tmp.path() / "app" / "abs");

    auto r = agent::delete_model(m.sources, c.name);
    if (c.expected.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_FALSE(fs::exists(fs::symlink_status(m.dir() / c.name)));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
    }
    // Nothing outside the named entry is touched.
    EXPECT_TRUE(fs::exists(m.tmp.path() / "outside" / "x.gguf"));
    EXPECT_TRUE(fs::exists(m.dir() / "a" / "b" / "x.gguf"));
    EXPECT_TRUE(fs::exists(m.tmp.path() / "app" / "abs"));
    EXPECT_EQ(read_file(m.dir() / "plain"), "keep");
    EXPECT_EQ(fs::exists(m.dir() / "ok"), c.name != "ok");
  }
}

TEST(ModelDeletion, ADeletedFolderIsNoLongerListed) {
  Models m;
  m.touch("ok/x.gguf");
  m.touch("ok/tokenizer.json");
  EXPECT_EQ(m.listed(), std::set<std::string>{"ok"});
  ASSERT_TRUE(agent::delete_model(m.sources, "ok").ok());
  EXPECT_TRUE(m.listed().empty());
}

TEST(ModelPaths, ExecutableFolderErrors) {
  agent::ModelSources s;
  s.executable_path = []() -> tarnwell_lib::Result<fs::path> { return tarnwell_lib::err("gone (os error 2)"); };
  EXPECT_EQ(agent::get_downloaded_models(s).error(), "Cannot get current exe: gone (os error 2)");
  s.executable_path = []() -> tarnwell_lib::Result<fs::path> { return fs::path("tarnwell"); };
  EXPECT_EQ(agent::delete_model(s, "x").error(), "Cannot resolve current exe parent");
}

}  // namespace
