// Resolving `ai_active_model` to a checked model file, and loading it.
#include <sys/stat.h>
#include <unistd.h>

#include "clock.hpp"
#include "paths.hpp"
#include "secret_store.hpp"

#include "support.hpp"

namespace coach_test {
namespace {

namespace agent = tarnwell_lib::script::ai::agent;

const char* kFormatTail = ". Expected format: folder_name/model_file.gguf";

TEST(ModelPath, StoredValueThatIsNotAStringMeansNoActiveModel) {
  for (const std::optional<Json>& stored : {std::optional<Json>{}, std::optional<Json>{Json(42)},
                                           std::optional<Json>{Json(true)}, std::optional<Json>{Json(nullptr)},
                                           std::optional<Json>{Json::object({{"a", "b"}})}}) {
    Install install;
    if (stored) install.set_active(*stored);
    auto r = agent::get_model_path(install.sources());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No active model configured in store.json") << (stored ? stored->dump() : "missing");
  }
}

TEST(ModelPath, ValuesThatAreNotFolderAndFileAreRefusedWithTheValueShown) {
  const std::vector<std::string> values = {
      "model.gguf", "a/b/c.gguf", "", "/model.gguf", "folder/", "a//b",  "./m.gguf", "../m.gguf",
      "folder/..",  "folder/.",   "a\\b\\c", "\\m.gguf",    "..\\..",  "f/\\",
      std::string("..\0x/m.gguf", 11),  // a NUL would cut the name at the file system: ".." there
      std::string("f/m\0.gguf", 9),
  };
  for (const auto& value : values) {
    Install install;
    install.set_active(value);
    auto r = agent::get_model_path(install.sources());
    ASSERT_FALSE(r.ok()) << value;
    EXPECT_EQ(r.error(), "Invalid model path format: " + value + kFormatTail);
  }
}

TEST(ModelPath, StoreAndExecutableFailuresAreReportedWithTheirTexts) {
  Install install;
  install.set_active("f/m.gguf");
  auto sources = install.sources();

  auto broken_store = sources;
  broken_store.open_store = []() -> Result<std::shared_ptr<tarnwell_lib::store::Store>> {
    return tarnwell_lib::err("Permission denied (os error 13)");
  };
  EXPECT_EQ(agent::get_model_path(broken_store).error(), "Permission denied (os error 13)");

  auto no_exe = sources;
  no_exe.executable_path = []() -> Result<fs::path> { return tarnwell_lib::err("No such file or directory (os error 2)"); };
  EXPECT_EQ(agent::get_model_path(no_exe).error(), "Cannot get current exe: No such file or directory (os error 2)");

  auto root_exe = sources;
  root_exe.executable_path = []() -> Result<fs::path> { return fs::path("/"); };
  EXPECT_EQ(agent::get_model_path(root_exe).error(), "Cannot resolve current exe parent");
}

TEST(ModelPath, FilesThatAreMissingOrBrokenAreReportedInPlainWords) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // makes <models>/f/m.gguf
    std::function<std::string(const std::string&)> expected;  // from the path text
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& p) { fs::create_directories(p.parent_path()); },
       [](const std::string& p) { return "Model file not found at: " + p + ". Please download the model first."; }},
      {"dangling link", [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink(p.parent_path() / "gone.gguf", p);
       },
       [](const std::string& p) { return "Model file not found at: " + p + ". Please download the model first."; }},
      {"directory", [](const fs::path& p) { fs::create_directories(p); },
       [](const std::string& p) { return "Path exists but is not a file: " + p; }},
      {"pipe", [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       [](const std::string& p) { return "Path exists but is not a file: " + p; }},
      {"empty", [](const fs::path& p) { write_file(p, ""); },
       [](const std::string& p) { return "Model file is empty (0 bytes): " + p; }},
      {"one byte", [](const fs::path& p) { write_file(p, "G"); },
       [](const std::string&) { return std::string("Cannot read file header: failed to fill whole buffer"); }},
      {"three bytes", [](const fs::path& p) { write_file(p, "GGU"); },
       [](const std::string&) { return std::string("Cannot read file header: failed to fill whole buffer"); }},
      {"zeros", [](const fs::path& p) { write_file(p, std::string(16, '\0')); },
       [](const std::string&) {
         return std::string(
             "Invalid GGUF file: magic number mismatch. Expected 'GGUF', got '\"\\0\\0\\0\\0\"'. File may be "
             "corrupted. File size: 0.00 MB. Please re-download the model.");
       }},
      {"zip archive of 2.5 MB", [](const fs::path& p) { write_file(p, std::string("PK\x03\x04", 4) + std::string(2621436, 'z')); },
       [](const std::string&) {
         return std::string(
             "Invalid GGUF file: magic number mismatch. Expected 'GGUF', got '\"PK\\u{3}\\u{4}\"'. File may be "
             "corrupted. File size: 2.50 MB. Please re-download the model.");
       }},
      {"html page", [](const fs::path& p) { write_file(p, "<!DOCTYPE html>"); },
       [](const std::string&) {
         return std::string(
             "Invalid GGUF file: magic number mismatch. Expected 'GGUF', got '\"<!DO\"'. File may be corrupted. "
             "File size: 0.00 MB. Please re-download the model.");
       }},
      {"bad utf-8 and quotes", [](const fs::path& p) { write_file(p, std::string("\xC3\"\\\t", 4)); },
       [](const std::string&) {
         return std::string(
             "Invalid GGUF file: magic number mismatch. Expected 'GGUF', got '\"\xEF\xBF\xBD\\\"\\\\\\t\"'. File may "
             "be corrupted. File size: 0.00 MB. Please re-download the model.");
       }},
  };
  for (const auto& c : cases) {
    Install install;
    install.set_active("f/m.gguf");
    const fs::path file = install.models() / "f" / "m.gguf";
    c.make(file);
    auto r = agent::get_model_path(install.sources());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected(file.string())) << c.name;
  }
}

TEST(ModelPath, AValidFileResolvesThroughSlashBackslashAndSymlinkAndLogsItsChecks) {
  Install install;
  const fs::path real = install.root() / "elsewhere" / "real.gguf";
  write_file(real, std::string("GGUF") + std::string(2044, 'x'));
  fs::create_directories(install.models() / "phi");
  fs::create_symlink(real, install.models() / "phi" / "model.gguf");

  LogCapture log(LogCapture::Output::Kept);
  for (const std::string value : {"phi/model.gguf", "phi\\model.gguf"}) {
    install.set_active(value);
    auto r = agent::get_model_path(install.sources());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, install.models() / "phi" / "model.gguf");
  }
  const std::string shown = (install.models() / "phi" / "model.gguf").string();
  const std::vector<std::string> once = {
      "Using model at: " + shown,
      "Model file size: 0.00 MB",
      "GGUF magic number validated successfully",
      "Path length: " + std::to_string(shown.size()) + " characters",
      "Successfully read 1024 bytes from model file for validation",
  };
  std::vector<std::string> expected = {"Active model from store: phi/model.gguf"};
  expected.insert(expected.end(), once.begin(), once.end());
  expected.push_back("Active model from store: phi\\model.gguf");
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(log.take(agent::kLogTarget), expected);
}

TEST(ModelPath, ShortValidFileReportsTheBytesItRead) {
  Install install;
  install.set_active("f/m.gguf");
  write_file(install.models() / "f" / "m.gguf", "GGUF\x03");
  LogCapture log(LogCapture::Output::Kept);
  ASSERT_TRUE(agent::get_model_path(install.sources()).ok());
  EXPECT_EQ(log.take(agent::kLogTarget).back(), "Successfully read 5 bytes from model file for validation");
}

TEST(ModelLoad, VocabularyOnlyFilePassesTheChecksAndFailsToLoadCleanly) {
  Install install;
  fs::create_directories(install.models() / "vocab");
  fs::copy_file(vocab_path(), install.models() / "vocab" / "phi3.gguf");
  install.set_active("vocab/phi3.gguf");
  auto path = agent::get_model_path(install.sources());
  ASSERT_TRUE(path.ok()) << path.error();

  LogCapture log(LogCapture::Output::Kept);
  auto model = agent::load_model_direct(*path);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error(), "Failed to load model: null result from llama cpp");
  const std::string quoted = "\"" + path->string() + "\"";
  EXPECT_EQ(log.take(agent::kLogTarget), (std::vector<std::string>{"Loading model from: " + quoted,
                                                  "Attempting to load model with GPU acceleration (n_gpu_layers=999)"}));
}

TEST(ModelLoad, PathsThatAreNotUtf8OrHoldNulAreRefusedBeforeLlama) {
  LogCapture log(LogCapture::Output::Kept);
  auto bad_utf8 = agent::load_model_direct(fs::path(std::string("/tmp/m\xFF\"x.gguf")));
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error(), "Failed to load model: failed to convert path /tmp/m\xEF\xBF\xBD\"x.gguf to str");
  EXPECT_EQ(log.take(agent::kLogTarget).front(), "Loading model from: \"/tmp/m\\xFF\\\"x.gguf\"");

  auto nul = agent::load_model_direct(fs::path(std::string("/tmp/ab\0c.gguf", 14)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Failed to load model: null byte in string nul byte found in provided data at position: 7");
}

TEST(ModelLoad, GeneratedModelLoadsThroughTheCommonRoad) {
  Install install;
  make_random_model(install.models() / "tiny" / "tiny.gguf");
  install.set_active("tiny/tiny.gguf");
  auto path = agent::get_model_path(install.sources());
  ASSERT_TRUE(path.ok()) << path.error();
  LogCapture log(LogCapture::Output::Kept);
  auto model = agent::load_model_direct(*path);
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_TRUE(*model);
  EXPECT_EQ(log.take(agent::kLogTarget).back(), "Model loaded successfully from: \"" + path->string() + "\"");
}

}  // namespace
}  // namespace coach_test

namespace coach_test {
namespace {

namespace agent = tarnwell_lib::script::ai::agent;
namespace store = tarnwell_lib::store;

// The application's own road: the shared store.json and the models folder beside the running
// executable (here the test program's folder).
TEST(ModelPath, DefaultSourcesAreTheSharedStoreAndTheFolderBesideTheExecutable) {
  TempDir data;
  write_file(data.path() / "store.json", "{}");
  auto clock = std::make_shared<tarnwell_lib::ManualClock>(std::chrono::system_clock::now());
  store::set_default_registry(std::make_shared<store::Registry>(store::Options{
      .dir = data.path(), .secrets = std::make_shared<tarnwell_lib::InMemorySecretStore>(), .timers = clock,
      .autosave_delay = std::chrono::milliseconds(100), .now = {}}));
  auto exe = tarnwell_lib::paths::executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error();
  const std::string folder = "coach-engine-test-" + std::to_string(::getpid());
  const fs::path model = exe->parent_path() / "models" / folder / "m.gguf";
  write_file(model, "GGUF-and-more");

  EXPECT_EQ(agent::get_model_path().error(), "No active model configured in store.json");
  auto opened = store::open();
  ASSERT_TRUE(opened.ok()) << opened.error();
  (*opened)->set("ai_active_model", folder + "/m.gguf");
  auto resolved = agent::get_model_path();
  EXPECT_TRUE(resolved.ok()) << resolved.error();
  if (resolved.ok()) {
    EXPECT_EQ(*resolved, model);
  }

  std::error_code ec;
  fs::remove_all(model.parent_path(), ec);
  fs::remove(model.parent_path().parent_path(), ec);  // the models folder, when nothing else is in it
  store::set_default_registry(nullptr);
}

}  // namespace
}  // namespace coach_test
