// Model downloads against an in-process backend on 127.0.0.1: the lookup's fields and error
// texts, the files it leads to, the progress events and the cancel flag.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <csignal>
#include <thread>

#include "integrations/support.hpp"
#include "script/ai/agent.hpp"
#include "script/ai/models.hpp"
#include "script/ai/models_folder.hpp"

namespace {

using namespace tarnwell_test;
using tarnwell_lib::Json;
namespace agent = tarnwell_lib::script::ai::agent;
namespace fs = std::filesystem;

struct Fixture {
  TempDir tmp;
  RouteServer server;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<tarnwell_lib::EventBus> events = tarnwell_lib::make_event_bus();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>(std::vector<std::string>{"main", "mini"});
  agent::ModelSources sources;
  std::atomic<int> opens{0};

  Fixture() {
    store->set("corvane_access_token", Json("tok-1"));
    events->set_window_sink(windows);
    sources.open_store = [this]() -> tarnwell_lib::Result<std::shared_ptr<tarnwell_lib::store::Store>> {
      ++opens;
      return std::shared_ptr<tarnwell_lib::store::Store>(store);
    };
    sources.executable_path = [this]() -> tarnwell_lib::Result<fs::path> { return tmp.path() / "app" / "tarnwell"; };
    sources.api_base_url = [this] { return server.base(); };
  }
  fs::path models() const { return tmp.path() / "app" / "models"; }
  std::string url(const std::string& path) const { return server.base() + path; }
  void lookup(Json reply, std::int64_t id = 7) {
    server.reply("POST", "/api/v1/models/" + std::to_string(id), 200, reply.dump());
  }
  tarnwell_lib::Result<std::string> run(std::int64_t id = 7) { return agent::download_model(*events, sources, id); }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& d : windows->got())
      if (d.label == "main" && d.event == "model-download-progress") out.push_back(d.payload);
    return out;
  }
};

Json lookup_reply(const std::string& filename, const std::string& tok, const std::string& model) {
  return Json{{"data", {{"filename", filename}, {"tokenizer", tok}, {"url", model}}}};
}

TEST(ModelDownload, TokenizerThenModelIntoTheFolderWithProgressEvents) {
  Fixture f;
  const std::string big(3 * 1048576, 'g');
  Json reply = {{"data", {{"filename", "p/p.gguf"}, {"tokenizer", f.url("/files/tok.json")}}},
                {"url", f.url("/files/p.gguf")}};
  f.lookup(reply, -3);
  f.server.reply("GET", "/files/tok.json", 200, "{\"t\":1}");
  f.server.on("GET", "/files/p.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(big.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               sink.write(big.data() + offset, 1048576);
                               return true;
                             });
  });

  auto result = f.run(-3);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (f.models() / "p").string());
  EXPECT_EQ(read_file(f.models() / "p" / "tokenizer.json"), "{\"t\":1}");
  EXPECT_EQ(read_file(f.models() / "p" / "p.gguf"), big);

  // The lookup: an empty POST with the bearer token.
  const auto log = f.server.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/v1/models/-3");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[0].headers.find("Authorization")->second, "Bearer tok-1");
  EXPECT_EQ(log[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(log[1].headers.count("Authorization"), 0u);

  const auto events = f.progress();
  ASSERT_GE(events.size(), 2u);
  const Json& first = events.front();
  EXPECT_EQ(first["fileType"], "tokenizer");
  EXPECT_EQ(first["step"], 1);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"modelId", "fileType", "downloaded", "total", "downloadedMB", "step",
                                            "totalSteps", "percent", "totalMB"}));
  std::vector<Json> model_events;
  for (const auto& e : events)
    if (e["fileType"] == "model") model_events.push_back(e);
  ASSERT_FALSE(model_events.empty());
  const Json& last = model_events.back();
  EXPECT_EQ(last["modelId"], -3);
  EXPECT_EQ(last["downloaded"], big.size());
  EXPECT_EQ(last["total"], big.size());
  EXPECT_EQ(last["downloadedMB"], "3.00");
  EXPECT_EQ(last["totalMB"], "3.00");
  EXPECT_DOUBLE_EQ(last["percent"].get<double>(), 100.0);
  EXPECT_EQ(last["step"], 2);
  EXPECT_EQ(last["totalSteps"], 2);
  std::uint64_t previous = 0;
  for (const auto& e : model_events) {
    EXPECT_GT(e["downloaded"].get<std::uint64_t>(), previous);
    previous = e["downloaded"].get<std::uint64_t>();
  }
}

TEST(ModelDownload, NoContentLengthGivesNullTotalAndNoPercent) {
  Fixture f;
  f.lookup(lookup_reply("m.gguf", f.url("/t"), f.url("/m")));
  for (const std::string path : {"/t", "/m"}) {
    f.server.on("GET", path, [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        sink.done();
        return true;
      });
    });
  }
  auto result = f.run();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(f.models() / "m.gguf" / "m.gguf"), "abc");
  const auto events = f.progress();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_TRUE(e["total"].is_null());
    EXPECT_FALSE(e.contains("percent"));
    EXPECT_FALSE(e.contains("totalMB"));
  }
}

TEST(ModelDownload, NoEventsWithoutAMainWindow) {
  Fixture f;
  auto others = std::make_shared<Windows>(std::vector<std::string>{"mini"});
  f.events->set_window_sink(others);
  f.lookup(lookup_reply("a/b/c.gguf", f.url("/t"), f.url("/m")));
  f.server.reply("GET", "/t", 200, "tok");
  f.server.reply("GET", "/m", 200, "model");
  auto result = f.run();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(f.models() / "a" / "c.gguf"), "model");
  EXPECT_FALSE(fs::exists(f.models() / "a" / "b"));
  EXPECT_TRUE(others->got().empty());
}

TEST(ModelDownload, LookupFieldsAndFallbacks) {
  struct Case {
    const char* name;
    Json reply;
    std::string expected;  // error text, or "" for success from /data-url
  };
  const std::string T = "TOK", D = "DATA", U = "TOP";
  auto with = [&](Json data, std::optional<Json> top_url) {
    Json r = {{"data", data}};
    if (top_url) r["url"] = *top_url;
    return r;
  };
  const std::vector<Case> cases = {
      {"data.url wins", with({{"filename", "f.gguf"}, {"tokenizer", T}, {"url", D}}, Json(U)), ""},
      {"null data.url falls back", with({{"filename", "f.gguf"}, {"tokenizer", T}, {"url", nullptr}}, Json(U)), "top"},
      {"number data.url falls back", with({{"filename", "f.gguf"}, {"tokenizer", T}, {"url", 5}}, Json(U)), "top"},
      {"array reply", Json::array({1}), "No data field in response"},
      {"null data", Json{{"data", nullptr}}, "No filename field in response"},
      {"number filename", with({{"filename", 3}, {"tokenizer", T}}, Json(U)), "No filename field in response"},
      {"no url", with({{"filename", "f.gguf"}, {"tokenizer", T}}, Json(4)), "No url field in response"},
      {"no tokenizer", with({{"filename", "f.gguf"}, {"url", D}}, std::nullopt), "No tokenizer URL in response"},
      {"leading slash", with({{"filename", "/f.gguf"}, {"tokenizer", T}, {"url", D}}, std::nullopt),
       "Invalid filename format"},
      {"dot dot", with({{"filename", "../f.gguf"}, {"tokenizer", T}, {"url", D}}, std::nullopt),
       "Invalid filename format"},
      {"dot", with({{"filename", "./f.gguf"}, {"tokenizer", T}, {"url", D}}, std::nullopt), "Invalid filename format"},
      {"empty file name", with({{"filename", "a/"}, {"tokenizer", T}, {"url", D}}, std::nullopt),
       "Invalid filename format"},
      {"dot dot file name", with({{"filename", "a/.."}, {"tokenizer", T}, {"url", D}}, std::nullopt),
       "Invalid filename format"},
      {"NUL in folder", with({{"filename", std::string("a\0b/c.gguf", 10)}, {"tokenizer", T}, {"url", D}}, std::nullopt),
       "Invalid filename format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Resolve the placeholders to addresses of this server.
    std::string text = c.reply.dump();
    auto swap = [&](const std::string& from, const std::string& to) {
      for (auto p = text.find("\"" + from + "\""); p != std::string::npos; p = text.find("\"" + from + "\""))
        text.replace(p, from.size() + 2, "\"" + to + "\"");
    };
    swap(T, f.url("/t"));
    swap(D, f.url("/d"));
    swap(U, f.url("/u"));
    f.server.reply("POST", "/api/v1/models/7", 200, text);
    f.server.reply("GET", "/t", 200, "tok");
    f.server.reply("GET", "/d", 200, "from data");
    f.server.reply("GET", "/u", 200, "from top");
    auto result = f.run();
    if (c.expected.empty() || c.expected == "top") {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(read_file(f.models() / "f.gguf" / "f.gguf"), c.expected.empty() ? "from data" : "from top");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.expected);
      EXPECT_EQ(f.server.count("GET", "/t"), 0u);
      EXPECT_EQ(entries(f.models()), std::set<std::string>{});
    }
  }
}

TEST(ModelDownload, ErrorTextsOfLookupAndFileStatuses) {
  struct Case {
    int lookup_status;
    std::string lookup_body;
    int tok_status;
    int model_status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {401, "", 200, 200, "Authentication error (401). Please check your credentials."},
      {403, "", 200, 200, "Authentication error (403). Please check your credentials."},
      {404, "", 200, 200, "Model not found (404). The requested model may not exist."},
      {500, "", 200, 200, "Server error (500). Failed to retrieve model information from server."},
      {503, "", 200, 200, "Server unavailable (503). Please try again later."},
      {409, "busy", 200, 200, "HTTP error 409 Conflict: busy"},
      {599, "busy", 200, 200, "HTTP error 599 <unknown status code>: busy"},
      {200, "", 404, 200, "File not found (404). The tokenizer file is not available on the server."},
      {200, "", 403, 200, "Access denied (403). You don't have permission to download this tokenizer file."},
      {200, "", 200, 401, "Download failed with HTTP 401 Unauthorized for model: nope"},
      {200, "", 599, 200, "Download failed with HTTP 599 <unknown status code> for tokenizer: nope"},
      {200, "", 200, 599, "Download failed with HTTP 599 <unknown status code> for model: nope"},
      {200, "", 200, 500, "Server error (500). Failed to download model file from server."},
      {200, "", 200, 502, "Server unavailable (502). Unable to download model file. Please try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Fixture f;
    if (c.lookup_status == 200) {
      f.lookup(lookup_reply("q/q.gguf", f.url("/t"), f.url("/m")));
    } else {
      f.server.reply("POST", "/api/v1/models/7", c.lookup_status, c.lookup_body, "text/plain");
    }
    f.server.reply("GET", "/t", c.tok_status, c.tok_status == 200 ? "tok" : "nope", "text/plain");
    f.server.reply("GET", "/m", c.model_status, c.model_status == 200 ? "model" : "nope", "text/plain");
    auto result = f.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_FALSE(fs::exists(f.models() / "q" / "q.gguf"));
    if (c.tok_status != 200) {
      EXPECT_FALSE(fs::exists(f.models() / "q" / "tokenizer.json"));
    }
  }
}

TEST(ModelDownload, TwoHundredLookupThatIsNotJson) {
  Fixture f;
  f.server.reply("POST", "/api/v1/models/7", 200, "not json", "text/plain");
  auto result = f.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("JSON parse error: ", 0), 0u) << result.error();
}

TEST(ModelDownload, NoTokenSendsNothingButMakesTheModelsDirectory) {
  for (const Json& stored : {Json(nullptr), Json(12), Json::object()}) {
    Fixture f;
    f.store->set("corvane_access_token", stored);
    auto result = f.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No access token found");
    EXPECT_TRUE(f.server.log().empty());
    EXPECT_TRUE(fs::is_directory(f.models()));
  }
  Fixture f;
  f.store->remove("corvane_access_token");
  EXPECT_EQ(f.run().error(), "No access token found");
}

TEST(ModelDownload, NonHttpAddressesAreRefused) {
  Fixture f;
  f.lookup(lookup_reply("r/r.gguf", "file:///etc/passwd", f.url("/m")));
  auto result = f.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Download request error: ", 0), 0u) << result.error();
  EXPECT_FALSE(fs::exists(f.models() / "r" / "tokenizer.json"));
}

TEST(ModelDownload, CancelDuringTheModelFileDeletesItAndKeepsTheTokenizer) {
  // The server's thread may still be in the content provider after the client has gone: what the
  // provider uses outlives the fixture, whose server stops and waits for that thread.
  Gate written;
  const std::string part(64 * 1024, 'm');
  Fixture f;
  f.lookup(lookup_reply("c/c.gguf", f.url("/t"), f.url("/m")));
  f.server.reply("GET", "/t", 200, "tok");
  f.events->listen("model-download-progress", [&](const std::string&, const Json& p) {
    if (p["fileType"] == "model") written.open();
  });
  f.server.on("GET", "/m", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(part.size() * 4, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 // Once the client has written a chunk, ask it to stop.
                                 if (!written.wait()) return false;
                                 agent::cancel_model_download();
                               }
                               sink.write(part.data(), part.size());
                               return true;
                             });
  });
  auto result = f.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Download cancelled by user");
  EXPECT_EQ(read_file(f.models() / "c" / "tokenizer.json"), "tok");
  EXPECT_EQ(entries(f.models() / "c"), std::set<std::string>{"tokenizer.json"});
}

TEST(ModelDownload, CancelDuringTheLookupStopsAtTheTokenizer) {
  Fixture f;
  f.server.on("POST", "/api/v1/models/7", [&](const httplib::Request&, httplib::Response& res) {
    agent::cancel_model_download();
    res.set_content(lookup_reply("k/k.gguf", f.url("/t"), f.url("/m")).dump(), "application/json");
  });
  f.server.reply("GET", "/t", 200, "tok");
  f.server.reply("GET", "/m", 200, "model");
  auto result = f.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Download cancelled by user");
  EXPECT_EQ(entries(f.models() / "k"), std::set<std::string>{});
  EXPECT_EQ(f.server.count("GET", "/m"), 0u);
  EXPECT_TRUE(f.progress().empty());
}

TEST(ModelDownload, AnEarlierCancelDoesNotStopTheNextDownload) {
  Fixture f;
  agent::cancel_model_download();
  f.lookup(lookup_reply("n/n.gguf", f.url("/t"), f.url("/m")));
  f.server.reply("GET", "/t", 200, "tok");
  f.server.reply("GET", "/m", 200, "model");
  auto result = f.run();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(f.models() / "n" / "n.gguf"), "model");
}

TEST(ModelDownload, ABodyThatBreaksOffIsAStreamReadErrorAndLeavesNoModelFile) {
  Fixture f;
  f.lookup(lookup_reply("s/s.gguf", f.url("/t"), f.url("/m")));
  f.server.reply("GET", "/t", 200, "tok");
  f.server.on("GET", "/m", [](const httplib::Request&, httplib::Response& res) {
    // 1000 bytes declared, 400 sent, then the connection drops.
    res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 400) return false;
      const std::string piece(400, 'm');
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  auto result = f.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Stream read error: error reading response body from url (" + f.url("/m") + "): ", 0), 0u)
      << result.error();
  EXPECT_EQ(entries(f.models() / "s"), std::set<std::string>{"tokenizer.json"});
  EXPECT_EQ(*agent::get_downloaded_models(f.sources), std::vector<std::string>{});
}

// A file-size limit below a body: writes past it fail (EFBIG), as on a full disk. Undone on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = saved_;
    low.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(ModelDownload, AFileThatCannotBeWrittenIsAWriteErrorAndIsRemoved) {
  struct Case {
    std::string full;            // the file whose body does not fit
    std::set<std::string> left;  // what stays in the model folder
  };
  for (const Case& c : std::vector<Case>{{"tokenizer", {}}, {"model", {"tokenizer.json"}}}) {
    SCOPED_TRACE(c.full);
    Fixture f;
    f.lookup(lookup_reply("w/w.gguf", f.url("/t"), f.url("/m")));
    const std::string big(100000, 'm');
    f.server.reply("GET", "/t", 200, c.full == "tokenizer" ? big : "tok", "application/octet-stream");
    f.server.reply("GET", "/m", 200, big, "application/octet-stream");
    tarnwell_lib::Result<std::string> result = std::string();
    {
      FileSizeLimit limit(50000);
      result = f.run();
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Write error: File too large (os error 27)");
    EXPECT_EQ(entries(f.models() / "w"), c.left);
    EXPECT_EQ(*agent::get_downloaded_models(f.sources), std::vector<std::string>{});
  }
}

// ---- downloads cut short ----

bool has_gguf(const std::set<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".gguf"); });
}

TEST(ModelDownload, ARedownloadCutShortKeepsTheCompleteCopy) {
  Fixture f;
  f.lookup(lookup_reply("p/p.gguf", f.url("/t"), f.url("/m")));
  f.server.reply("GET", "/t", 200, "tok");
  const std::string good(300000, 'g');
  f.server.reply("GET", "/m", 200, good, "application/octet-stream");
  ASSERT_TRUE(f.run().ok());

  // Again, and the server stops halfway through the body.
  Gate halfway, resume;
  const std::string piece(64 * 1024, 'n');
  f.server.on("GET", "/m", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(piece.size() * 4, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 2 * piece.size()) {
                                 halfway.open();
                                 resume.wait();
                                 return false;  // the connection drops
                               }
                               sink.write(piece.data(), piece.size());
                               return true;
                             });
  });
  std::optional<tarnwell_lib::Result<std::string>> again;
  std::thread download([&] { again = f.run(); });
  ASSERT_TRUE(halfway.wait());
  // Meanwhile the complete copy is untouched and lists; the new bytes are in a hidden file.
  EXPECT_EQ(read_file(f.models() / "p" / "p.gguf"), good);
  EXPECT_EQ(*agent::get_downloaded_models(f.sources), std::vector<std::string>{"p"});
  resume.open();
  download.join();
  ASSERT_TRUE(again && !again->ok());
  EXPECT_EQ(again->error().rfind("Stream read error: ", 0), 0u) << again->error();
  EXPECT_EQ(read_file(f.models() / "p" / "p.gguf"), good);
  EXPECT_EQ(entries(f.models() / "p"), (std::set<std::string>{"p.gguf", "tokenizer.json"}));
}

TEST(ModelDownload, AnAppKilledMidDownloadLeavesNoModelThatLists) {
  Fixture f;
  f.lookup(lookup_reply("q/q.gguf", f.url("/t"), f.url("/m")));
  f.server.reply("GET", "/t", 200, "tok");
  const std::string body(4 * 64 * 1024, 'q');
  f.server.reply("GET", "/m", 200, body, "application/octet-stream");
  // A child process that is killed once part of the model file is written. The child is this test
  // started again in a fresh process (a fork of this one, whose server threads may hold the
  // allocator's lock, can hang under the sanitizers); it downloads from its own server into this
  // process's installation, whose place it finds in the environment it inherits.
  constexpr const char* kInstall = "TARNWELL_TEST_KILLED_DOWNLOAD_APP";
  const bool parent = ::getenv(kInstall) == nullptr;
  if (parent) ::setenv(kInstall, (f.tmp.path() / "app").c_str(), 1);
  const fs::path app = ::getenv(kInstall);
  f.sources.executable_path = [app]() -> tarnwell_lib::Result<fs::path> { return app / "tarnwell"; };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::error_code ignored;  // the child's own folder (it is killed before it could clean up)
        fs::remove_all(f.tmp.path(), ignored);
        f.events->listen("model-download-progress", [](const std::string&, const Json& p) {
          if (p["fileType"] == "model") std::raise(SIGKILL);
        });
        (void)f.run();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  if (parent) ::unsetenv(kInstall);
  const auto left = entries(f.models() / "q");
  EXPECT_TRUE(left.count("tokenizer.json"));
  EXPECT_FALSE(has_gguf(left));
  EXPECT_EQ(*agent::get_downloaded_models(f.sources), std::vector<std::string>{});

  // The next download completes and takes away what the killed one left.
  ASSERT_TRUE(f.run().ok());
  EXPECT_EQ(entries(f.models() / "q"), (std::set<std::string>{"q.gguf", "tokenizer.json"}));
  EXPECT_EQ(read_file(f.models() / "q" / "q.gguf"), body);
}

// ---- an installation whose models folder cannot be written ----

// Runs in a child process: the installation is made read-only there (a read-only bind mount in a
// mount namespace of its own, which root cannot write either). Answers what went wrong, or "".
std::string read_only_install(Fixture& f) {
  const fs::path app = f.tmp.path() / "app";
  const fs::path data = f.tmp.path() / "data" / "local";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, app.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  if (::open((app / "models" / "probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600) >= 0 || errno != EROFS) {
    return "the installation can still be written";
  }

  f.sources.local_data_dir = [data] { return data; };
  auto downloaded = f.run();
  if (!downloaded.ok()) return "download: " + downloaded.error();
  if (*downloaded != (data / "models" / "r").string()) return "downloaded to " + *downloaded;
  if (read_file(data / "models" / "r" / "r.gguf") != "GGUF model bytes") return "no model file in the data folder";

  auto listed = agent::get_downloaded_models(f.sources);
  if (!listed.ok() || *listed != std::vector<std::string>{"r"}) return "not listed";

  f.store->set("ai_active_model", Json("r/r.gguf"));
  const agent::ModelPathSources coach{
      .open_store = [&f]() -> tarnwell_lib::Result<std::shared_ptr<tarnwell_lib::store::Store>> {
        return std::shared_ptr<tarnwell_lib::store::Store>(f.store);
      },
      .executable_path = [app]() -> tarnwell_lib::Result<fs::path> { return app / "tarnwell"; },
      .local_data_dir = [data] { return data; },
  };
  auto model = agent::get_model_path(coach);
  if (!model.ok()) return "coach: " + model.error();
  if (*model != data / "models" / "r" / "r.gguf") return "the coach loads " + model->string();

  if (auto deleted = agent::delete_model(f.sources, "r"); !deleted.ok()) return "delete: " + deleted.error();
  if (fs::exists(data / "models" / "r")) return "the model folder is still there";
  return "";
}

TEST(ModelsFolder, AReadOnlyInstallationKeepsModelsInTheUsersDataFolder) {
  Fixture f;
  // The installed layout: the executable and an empty models folder beside it.
  fs::create_directories(f.tmp.path() / "app" / "models");
  std::ofstream(f.tmp.path() / "app" / "tarnwell") << "";
  f.lookup(lookup_reply("r/r.gguf", f.url("/t"), f.url("/m")));
  f.server.reply("GET", "/t", 200, "tok");
  f.server.reply("GET", "/m", 200, "GGUF model bytes", "application/octet-stream");
  // The child is this test started again in a fresh process with its own folders and server (a
  // fork of this one, whose server threads may hold the allocator's lock, can hang under the
  // sanitizers).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = read_only_install(f);
        std::fprintf(stderr, "%s\n", failure.empty() ? "all good" : failure.c_str());
        ::umount2((f.tmp.path() / "app").c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(f.tmp.path(), ignored);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "all good");

  // Where the installation can be written, the models stay beside the executable.
  const fs::path data = f.tmp.path() / "data" / "local";
  EXPECT_EQ(agent::models_folder(f.tmp.path() / "app", data), f.tmp.path() / "app" / "models");
  EXPECT_EQ(agent::models_folder(f.tmp.path() / "fresh", data), data / "models");  // no such folder to write in
  fs::create_directories(f.tmp.path() / "fresh");
  EXPECT_EQ(agent::models_folder(f.tmp.path() / "fresh", data), f.tmp.path() / "fresh" / "models");
  std::ofstream(f.tmp.path() / "fresh" / "models") << "a file";
  EXPECT_EQ(agent::models_folder(f.tmp.path() / "fresh", data), f.tmp.path() / "fresh" / "models");
  EXPECT_EQ(agent::models_folder(f.tmp.path() / "fresh", fs::path()), f.tmp.path() / "fresh" / "models");
}

TEST(ModelDownload, ProgressPayloadMegabytes) {
  const Json p = agent::progress_payload(1, "model", 1048576, 3145728, 2, 2);
  EXPECT_EQ(p["downloadedMB"], "1.00");
  EXPECT_EQ(p["totalMB"], "3.00");
  EXPECT_NEAR(p["percent"].get<double>(), 33.333, 0.01);
  EXPECT_EQ(agent::progress_payload(1, "model", 12949012, std::nullopt, 2, 2)["downloadedMB"], "12.35");
}

}  // namespace
