// The updater end to end inside the process: feed check, download with progress, verification
// before installation, installation, relaunch; the network and the process are fakes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "support.hpp"
#include "events.hpp"
#include "host/updater_service.hpp"
#include "updater/updater.hpp"

namespace tarnwell_lib::updater {
namespace {

namespace fs = std::filesystem;
using updater_test::Entry;
using updater_test::read_file;
using updater_test::snapshot;
using updater_test::TempDir;
using updater_test::TestKey;
using updater_test::write_file;

// Answers from a table of addresses; records what was asked.
class FakeFetcher final : public Fetcher {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::optional<std::uint64_t> content_length;  // default: the body's size
    bool no_length = false;
    std::size_t piece = 1 << 20;  // body pieces of this size
    std::string error;            // non-empty: the request fails
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> asked;

  Result<Reply> get(const std::string& url, std::optional<std::chrono::milliseconds>) override {
    asked.push_back(url);
    auto it = answers.find(url);
    if (it == answers.end()) return err("error sending request for url (" + url + "): Couldn't connect to server");
    const Answer& a = it->second;
    if (!a.error.empty()) return err(a.error);
    Reply r;
    r.status = a.status;
    r.content_length = a.no_length ? std::nullopt : std::optional<std::uint64_t>(a.content_length.value_or(a.body.size()));
    auto at = std::make_shared<std::size_t>(0);
    r.next = [body = a.body, piece = a.piece, at]() -> Result<std::optional<std::string>> {
      if (*at >= body.size()) return std::optional<std::string>{};
      std::string out = body.substr(*at, piece);
      *at += out.size();
      return std::optional<std::string>{out};
    };
    return r;
  }
};

FakeFetcher::Answer reply(std::string body, int status = 200) {
  FakeFetcher::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

class FakeRelauncher final : public Relauncher {
 public:
  fs::path program;
  std::vector<std::string> argv;
  Result<void> exec(const fs::path& p, const std::vector<std::string>& a) override {
    program = p;
    argv = a;
    return ok();
  }
};

const std::string kFeedUrl = "https://releases.example/releases/linux/latest.json";
const std::string kArchiveUrl = "https://releases.example/files/tarnwell-1.4.0.tar.gz";

std::string feed(const std::string& version, const std::string& signature, const std::string& url = kArchiveUrl) {
  Json f = Json::object();
  f["version"] = version;
  f["notes"] = "Faster start";
  f["pub_date"] = "2026-01-01T00:00:00Z";
  f["platforms"] = {{platform_target(), {{"url", url}, {"signature", signature}}}};
  return f.dump();
}

struct Harness {
  TempDir t;
  fs::path install = t.path() / "opt/tarnwell";
  TestKey key = TestKey::make(0x40);
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  ManualClock clock{std::chrono::system_clock::now()};
  std::unique_ptr<Updater> updater;
  std::vector<Json> events;

  explicit Harness(std::string pubkey = "use the test key") {
    write_file(install / "tarnwell", "old program", fs::perms(0755));
    write_file(install / "models/tiny.gguf", "model");
    Settings s;
    s.endpoints = {kFeedUrl};
    s.pubkey = pubkey == "use the test key" ? key.pubkey_setting() : pubkey;
    s.current_version = "1.3.8";
    s.install_dir = install;
    s.executable_name = "tarnwell";
    updater = std::make_unique<Updater>(s, fetcher, clock);
  }

  // Publishes a release whose archive is `archive` and whose signature is `signature`.
  void publish(const std::string& archive, const std::string& signature, const std::string& version = "1.4.0") {
    fetcher->answers[kFeedUrl] = reply(feed(version, signature));
    fetcher->answers[kArchiveUrl] = reply(archive);
  }

  Result<void> install_checked() {
    auto found = updater->check();
    if (!found) return err("check: " + found.error());
    if (found->is_null()) return err("check found nothing");
    return updater->download_and_install(found->at("rid").get<std::int64_t>(), [this](const Json& e) { events.push_back(e); });
  }
};

std::string release_archive(const std::string& program = "new program") {
  return updater_test::tar_gz({{Entry::File, "tarnwell", program, 0755}, {Entry::File, "share/tarnwell/VERSION", "1.4.0"}});
}

TEST(Check, AnswersTheNewerReleaseWithAHandle) {
  Harness h;
  h.publish(release_archive(), h.key.signature(release_archive()));
  auto first = h.updater->check();
  ASSERT_TRUE(first.ok()) << first.error();
  const Json& r = *first;
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "version", "currentVersion", "date", "body", "rawJson"}));
  EXPECT_EQ(r["version"], "1.4.0");
  EXPECT_EQ(r["currentVersion"], "1.3.8");
  EXPECT_EQ(r["date"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(r["body"], "Faster start");
  EXPECT_EQ(r["rawJson"], Json::parse(h.fetcher->answers[kFeedUrl].body));
  auto second = h.updater->check();
  ASSERT_TRUE(second.ok());
  EXPECT_NE((*second)["rid"], r["rid"]) << "each check gives its own handle";
}

TEST(Check, NoNewerReleaseIsNull) {
  for (const auto& [status, version] : {std::pair{204, ""}, std::pair{200, "1.3.8"}, std::pair{200, "1.3.8-rc.1"}, std::pair{200, "0.9.0"}}) {
    Harness h;
    h.fetcher->answers[kFeedUrl] = reply(status == 204 ? "" : feed(version, "x"), status);
    auto r = h.updater->check();
    ASSERT_TRUE(r.ok()) << version << ": " << r.error();
    EXPECT_TRUE(r->is_null()) << version;
  }
}

TEST(Check, FailuresSayWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string pubkey;  // "" none; "key": the harness's key
    std::optional<FakeFetcher::Answer> feed_answer;
    std::string error;
    std::size_t requests;
  };
  const std::string signature = TestKey::make(0x40).signature("x");
  const std::vector<Case> cases{
      {"no_key", {kFeedUrl}, "", reply(feed("1.4.0", signature)), "The updater has no public key configured", 0},
      {"bad_key", {kFeedUrl}, "Zm9v", reply(feed("1.4.0", signature)),
       "The updater's invalid public key: the key line: it is not base64", 0},
      {"no_endpoint", {}, "key", std::nullopt, "The updater has no release feed configured", 0},
      {"unreachable", {kFeedUrl}, "key", std::nullopt,
       "Could not fetch a valid release JSON from the remote: error sending request for url (" + kFeedUrl + "): Couldn't connect to server", 1},
      {"server_error", {kFeedUrl}, "key", reply("oops", 500),
       "Could not fetch a valid release JSON from the remote: " + kFeedUrl + " answered 500 Internal Server Error", 1},
      {"bad_json", {kFeedUrl}, "key", reply("{\"version\": 3}"),
       "Could not fetch a valid release JSON from the remote: invalid release feed: `version` must be a non-empty text", 1},
      {"plain_http_feed", {"http://releases.example/latest.json"}, "key", std::nullopt,
       "Could not fetch a valid release JSON from the remote: refused to fetch http://releases.example/latest.json: updates are fetched over https only", 0},
      {"no_archive_for_this_platform", {kFeedUrl}, "key", reply(R"({"version":"1.4.0","platforms":{}})"),
       "invalid release feed: it has no archive for " + platform_target(), 1},
      {"plain_http_archive", {kFeedUrl}, "key", reply(feed("1.4.0", signature, "http://cdn.example/a.tar.gz")),
       "refused to fetch http://cdn.example/a.tar.gz: updates are fetched over https only", 1},
      {"malformed_signature", {kFeedUrl}, "key", reply(feed("1.4.0", "bm90IGEgc2lnbmF0dXJl")),
       "invalid release feed: invalid signature: expected 4 lines, found 1", 1},
  };
  for (const auto& c : cases) {
    Harness h(c.pubkey == "key" ? "use the test key" : c.pubkey);
    Settings s = h.updater->settings();
    s.endpoints = c.endpoints;
    h.updater = std::make_unique<Updater>(s, h.fetcher, h.clock);
    if (c.feed_answer) h.fetcher->answers[kFeedUrl] = *c.feed_answer;
    auto r = h.updater->check();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(h.fetcher->asked.size(), c.requests) << c.name;
  }
}

TEST(Check, TriesTheEndpointsInOrder) {
  Harness h;
  Settings s = h.updater->settings();
  s.endpoints = {"https://down.example/latest.json", kFeedUrl};
  h.updater = std::make_unique<Updater>(s, h.fetcher, h.clock);
  h.publish(release_archive(), h.key.signature(release_archive()));
  auto r = h.updater->check();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["version"], "1.4.0");
  EXPECT_EQ(h.fetcher->asked, (std::vector<std::string>{"https://down.example/latest.json", kFeedUrl}));
}

TEST(Install, DownloadsWithProgressVerifiesInstallsAndRelaunchesTheNewProgram) {
  for (const char* alg : {"ED", "Ed"}) {
    Harness h;
    // A large, incompressible-enough archive so that the download comes in many pieces.
    std::string big;
    for (long long i = 0; i < 300000; ++i) big += std::to_string(i * 7919 % 100003);
    const std::string archive = updater_test::tar_gz({{Entry::File, "tarnwell", "new program", 0755}, {Entry::File, "data.bin", big}});
    h.publish(archive, h.key.signature(archive, alg));
    h.fetcher->answers[kArchiveUrl].piece = 10000;
    auto r = h.install_checked();
    ASSERT_TRUE(r.ok()) << alg << ": " << r.error();

    ASSERT_GE(h.events.size(), 4u);
    EXPECT_EQ(h.events.front(), Json::parse(R"({"rid":1,"event":"started","contentLength":)" + std::to_string(archive.size()) + "}"));
    EXPECT_EQ(h.events.back(), Json::parse(R"({"rid":1,"event":"finished"})"));
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < h.events.size(); ++i) {
      EXPECT_EQ(h.events[i]["event"], "progress");
      EXPECT_EQ(h.events[i]["rid"], 1);
      const auto n = h.events[i]["chunkLength"].get<std::uint64_t>();
      if (i + 2 < h.events.size()) {
        EXPECT_GE(n, Updater::kProgressStep) << "small pieces are gathered";
      }
      sum += n;
    }
    EXPECT_EQ(sum, archive.size());

    EXPECT_EQ(read_file(h.install / "tarnwell"), "new program");
    EXPECT_EQ(read_file(h.install / "data.bin"), big);
    EXPECT_EQ(read_file(h.install / "models/tiny.gguf"), "model");
    EXPECT_EQ(h.updater->installed_version(), "1.4.0");
    for (const auto& e : fs::directory_iterator(h.install))
      EXPECT_FALSE(e.path().filename().string().starts_with(".update-")) << "work folder left: " << e.path();

    FakeRelauncher relauncher;
    ASSERT_TRUE(h.updater->relaunch(relauncher, {"tarnwell", "--flag1"}).ok());
    EXPECT_EQ(relauncher.program, h.install / "tarnwell");
    EXPECT_EQ(relauncher.argv, (std::vector<std::string>{"tarnwell", "--flag1"}));
  }
}

TEST(Install, UnknownSizeIsReportedAsNull) {
  Harness h;
  h.publish(release_archive(), h.key.signature(release_archive()));
  h.fetcher->answers[kArchiveUrl].no_length = true;
  ASSERT_TRUE(h.install_checked().ok());
  EXPECT_EQ(h.events.front()["contentLength"], nullptr);
}

// Every way a release can be refused leaves the install folder exactly as it was.
TEST(Install, RefusedReleasesChangeNothing) {
  const TestKey other = TestKey::make(0x50);
  const std::string good = release_archive();
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string archive;
    std::function<std::string(const Harness&)> signature;
    std::function<void(Harness&)> change;
    std::string error;
    bool finished;  // the download itself went through
  };
  const std::vector<Case> cases{
      {"tampered_archive", tampered, [&](const Harness& h) { return h.key.signature(good); }, {},
       "Failed to verify the update: the release archive does not match its signature", true},
      {"tampered_legacy", tampered, [&](const Harness& h) { return h.key.signature(good, "Ed"); }, {},
       "Failed to verify the update: the release archive does not match its signature", true},
      {"other_key", good, [&](const Harness&) { return other.signature(good); }, {},
       "Failed to verify the update: the release was signed with another key (key id 5756555453525150; the trusted key is 4746454443424140)",
       true},
      {"archive_without_executable", updater_test::tar_gz({{Entry::File, "README", "x"}}),
       [](const Harness& h) { return h.key.signature(updater_test::tar_gz({{Entry::File, "README", "x"}})); }, {},
       "Failed to install the update: invalid release archive: it has no executable named tarnwell", true},
      {"signed_archive_escaping_the_folder", updater_test::tar_gz({{Entry::File, "tarnwell", "x", 0755}, {Entry::File, "../escape", "x"}}),
       [](const Harness& h) {
         return h.key.signature(updater_test::tar_gz({{Entry::File, "tarnwell", "x", 0755}, {Entry::File, "../escape", "x"}}));
       },
       {}, "Failed to install the update: invalid release archive: the entry \"../escape\" leaves the install folder", true},
      {"not_found", good, [](const Harness& h) { return h.key.signature(release_archive()); },
       [](Harness& h) { h.fetcher->answers[kArchiveUrl].status = 404; },
       "Failed to download the update: " + kArchiveUrl + " answered 404 Not Found", false},
      {"cut_short", good, [](const Harness& h) { return h.key.signature(release_archive()); },
       [&](Harness& h) { h.fetcher->answers[kArchiveUrl].content_length = good.size() + 100; },
       "Failed to download the update: received " + std::to_string(good.size()) + " of " + std::to_string(good.size() + 100) + " bytes",
       false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.publish(c.archive, c.signature(h));
    if (c.change) c.change(h);
    const auto before = snapshot(h.t.path());
    auto r = h.install_checked();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(snapshot(h.t.path()), before) << c.name << ": the install folder changed";
    EXPECT_EQ(!h.events.empty() && h.events.back()["event"] == "finished", c.finished) << c.name;
    EXPECT_FALSE(h.updater->installed_version()) << c.name;
  }
}

TEST(Install, UnknownHandleAndLeftoversOfAnEarlierAttempt) {
  Harness h;
  auto unknown = h.updater->download_and_install(7, [](const Json&) {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "No checked release has the id 7");

  // One left by an update that was cut short two hours ago, one of another copy that runs now.
  write_file(h.install / ".update-AbC123/root/tarnwell", "half an update");
  write_file(h.install / ".update-XyZ789/release.tar.gz", "being downloaded");
  const auto two_hours_ago = std::chrono::system_clock::to_time_t(h.clock.now() - std::chrono::hours(2));
  const timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (h.install / ".update-AbC123").c_str(), times, 0), 0);
  h.publish(release_archive(), h.key.signature(release_archive()));
  ASSERT_TRUE(h.install_checked().ok());
  EXPECT_FALSE(fs::exists(h.install / ".update-AbC123"));
  EXPECT_EQ(read_file(h.install / ".update-XyZ789/release.tar.gz"), "being downloaded");
}

TEST(Settings, EnvironmentReplacesTheManifestValues) {
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto s = settings_from({"https://a.example/latest.json"}, "KEY", "1.3.8", "/opt/tarnwell/tarnwell", getenv);
  EXPECT_EQ(s.endpoints, std::vector<std::string>{"https://a.example/latest.json"});
  EXPECT_EQ(s.pubkey, "KEY");
  EXPECT_EQ(s.install_dir, "/opt/tarnwell");
  EXPECT_EQ(s.executable_name, "tarnwell");
  env = {{"TARNWELL_UPDATER_ENDPOINT", "http://127.0.0.1:47801/releases/linux/latest.json"}, {"TARNWELL_UPDATER_PUBKEY", "DEMO"}};
  s = settings_from({"https://a.example/latest.json"}, "KEY", "1.3.8", "/opt/tarnwell/tarnwell", getenv);
  EXPECT_EQ(s.endpoints, std::vector<std::string>{"http://127.0.0.1:47801/releases/linux/latest.json"});
  EXPECT_EQ(s.pubkey, "DEMO");
  env = {{"TARNWELL_UPDATER_ENDPOINT", ""}, {"TARNWELL_UPDATER_PUBKEY", ""}};
  s = settings_from({"https://a.example/latest.json"}, "KEY", "1.3.8", "/opt/tarnwell/tarnwell", getenv);
  EXPECT_EQ(s.pubkey, "KEY") << "empty values do not count";
}

// The pages' side: plugin:updater|check and download_and_install through the platform service.
class RecordingSink final : public WindowSink {
 public:
  std::vector<std::string> labels() const override { return {"main", "updater"}; }
  Result<void> deliver(const std::string& label, const std::string& event, const Json& payload) override {
    seen.push_back(label + " " + event + " " + payload.dump());
    return ok();
  }
  std::vector<std::string> seen;
};

TEST(Service, ProgressGoesToTheCallingWindowBeforeTheAnswer) {
  Harness h;
  h.publish(release_archive(), h.key.signature(release_archive()));
  auto bus = make_event_bus();
  auto sink = std::make_shared<RecordingSink>();
  bus->set_window_sink(sink);
  std::shared_ptr<Updater> shared(std::move(h.updater));
  host::UpdaterService service(shared, bus, [](std::function<void()> task) { task(); });
  auto call = [&](const std::string& op, Json args) {
    std::optional<Result<Json>> answer;
    host::ServiceCall c{{"updater", op}, std::move(args), false, "updater", [&](Result<Json> r) {
                          sink->seen.push_back("answer");
                          answer = std::move(r);
                        }};
    EXPECT_TRUE(service.handle(c));
    EXPECT_TRUE(answer.has_value());
    return *answer;
  };
  auto found = call("check", Json::object());
  ASSERT_TRUE(found.ok()) << found.error();
  sink->seen.clear();
  auto installed = call("download_and_install", {{"rid", (*found)["rid"]}});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(*installed, nullptr);
  const auto size = std::to_string(release_archive().size());
  EXPECT_EQ(sink->seen, (std::vector<std::string>{
                            R"(updater updater://progress {"rid":1,"event":"started","contentLength":)" + size + "}",
                            R"(updater updater://progress {"rid":1,"event":"progress","chunkLength":)" + size + "}",
                            R"(updater updater://progress {"rid":1,"event":"finished"})",
                            "answer",
                        }));

  auto refused = call("download_and_install", {{"rid", "1"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("invalid args `rid` for command `plugin:updater|download_and_install`: ")) << refused.error();
  host::ServiceCall other{{"updater", "download"}, Json::object(), false, "updater", [](Result<Json>) {}};
  EXPECT_FALSE(service.handle(other)) << "operations the pages do not use are left to the router's refusal";
}

// A download still running on the worker pool when the application's context (and its hold on the
// bus) has gone reports its progress to the calling window all the same.
TEST(Service, ADownloadOutlivingTheAppsHoldOnTheBusStillReportsItsProgress) {
  Harness h;
  h.publish(release_archive(), h.key.signature(release_archive()));
  auto bus = make_event_bus();
  auto sink = std::make_shared<RecordingSink>();
  bus->set_window_sink(sink);
  std::vector<std::function<void()>> pool;  // tasks waiting for a worker
  host::UpdaterService service(std::shared_ptr<Updater>(std::move(h.updater)), bus,
                               [&pool](std::function<void()> task) { pool.push_back(std::move(task)); });
  std::vector<Result<Json>> answers;
  auto call = [&](const std::string& op, Json args) {
    host::ServiceCall c{{"updater", op}, std::move(args), false, "updater", [&](Result<Json> r) { answers.push_back(std::move(r)); }};
    ASSERT_TRUE(service.handle(c));
  };
  call("check", Json::object());
  ASSERT_EQ(pool.size(), 1u);
  pool.back()();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].ok()) << answers[0].error();
  call("download_and_install", {{"rid", (*answers[0])["rid"]}});
  ASSERT_EQ(pool.size(), 2u);

  bus.reset();  // the application's context is gone; the task runs now
  pool.back()();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].ok()) << answers[1].error();
  const auto size = std::to_string(release_archive().size());
  EXPECT_EQ(sink->seen, (std::vector<std::string>{
                            R"(updater updater://progress {"rid":1,"event":"started","contentLength":)" + size + "}",
                            R"(updater updater://progress {"rid":1,"event":"progress","chunkLength":)" + size + "}",
                            R"(updater updater://progress {"rid":1,"event":"finished"})",
                        }));
}

}  // namespace
}  // namespace tarnwell_lib::updater
