// Platform services of the pages: the router's permission check and single answer, the shared
// settings store with its change events, page logs, events, OS and application information.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/support.hpp"
#include "host/oauth_service.hpp"
#include "host/path_service.hpp"
#include "host/services.hpp"
#include "platform/support.hpp"
#include "script/track.hpp"
#include "secret_store.hpp"
#include "support/log_capture.hpp"

namespace tarnwell_lib::host {
namespace {

using tarnwell_test::TempDir;

using testing::manifest;

// Collects the answers of calls; each call must be answered exactly once.
struct Answers {
  std::vector<Result<Json>> got;
  std::function<void(Result<Json>)> sink() {
    return [this](Result<Json> r) { got.push_back(std::move(r)); };
  }
};

ServiceCall call(const std::string& service, const std::string& op, Json args, const std::string& window,
                 std::function<void(Result<Json>)> answer) {
  return ServiceCall{PluginName{service, op}, std::move(args), false, window, std::move(answer)};
}

class ScriptedService final : public PlatformService {
 public:
  explicit ScriptedService(std::function<bool(ServiceCall&)> fn) : fn_(std::move(fn)) {}
  std::string service() const override { return "window"; }
  bool handle(ServiceCall& c) override {
    ++calls;
    return fn_(c);
  }
  int calls = 0;

 private:
  std::function<bool(ServiceCall&)> fn_;
};

TEST(ServiceRouter, ChecksTheCallingWindowAndAnswersExactlyOnce) {
  ServiceRouter router{PermissionTable(manifest())};
  auto service = std::make_shared<ScriptedService>([](ServiceCall& c) {
    if (c.name.operation == "primary_monitor") {
      c.answer(Json("first"));
      c.answer(Json("second"));  // ignored
      return true;
    }
    if (c.name.operation == "is_maximized") throw std::runtime_error("boom");
    return false;  // not one of its operations
  });
  router.add(service);

  struct Case {
    const char* service;
    const char* op;
    const char* window;
    Result<Json> expected;
  };
  const std::vector<Case> cases = {
      {"window", "primary_monitor", "main", Json("first")},
      {"window", "primary_monitor", "mini", err("window.primary_monitor not allowed on window \"mini\"")},
      {"window", "primary_monitor", "nobody", err("window.primary_monitor not allowed on window \"nobody\"")},
      {"window", "is_maximized", "updater", err("plugin:window|is_maximized failed: boom")},
      {"window", "theme", "updater", err("plugin:window|theme is not available in this version")},
      {"updater", "check", "updater", err("plugin:updater|check is not available in this version")},
      {"nosuch", "thing", "main", err("nosuch.thing not allowed on window \"main\"")},
  };
  int handled_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "|" + c.op + " from " + c.window);
    Answers a;
    router.route(call(c.service, c.op, Json::object(), c.window, a.sink()));
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].ok(), c.expected.ok());
    if (c.expected.ok()) {
      EXPECT_EQ(a.got[0].value(), c.expected.value());
    } else {
      EXPECT_EQ(a.got[0].error(), c.expected.error());
    }
    if (!c.expected.ok() && std::string(c.expected.error()).find("not allowed") != std::string::npos) {
      EXPECT_EQ(service->calls, handled_before) << "a refused call never reaches the service";
    }
    handled_before = service->calls;
  }
}

class StoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = std::make_shared<store::Registry>(store::Options{
        .dir = tmp.path(),
        .secrets = std::make_shared<InMemorySecretStore>(),
        .timers = clock,
        .autosave_delay = std::chrono::milliseconds(100),
        .now = {},
    });
    service = std::make_unique<StoreService>(
        [this](const std::string& name) { return registry->open(name); },
        [this](const std::string& event, const Json& payload) {
          std::lock_guard lock(mu);
          events.emplace_back(event, payload);
        });
  }

  Result<Json> run(const std::string& op, Json args, const std::string& window = "main") {
    Answers a;
    ServiceCall c = call("store", op, std::move(args), window, a.sink());
    EXPECT_TRUE(service->handle(c));
    EXPECT_EQ(a.got.size(), 1u);
    return a.got.empty() ? Result<Json>(err("no answer")) : a.got[0];
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<store::Registry> registry;
  std::unique_ptr<StoreService> service;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(StoreServiceTest, PagesAndNativeCodeShareOneStore) {
  const Json path = "store.json";
  EXPECT_EQ(run("load", {{"path", path}, {"autoSave", true}}).value(), nullptr);
  EXPECT_EQ(run("set", {{"path", path}, {"key", "theme"}, {"value", "dark"}}).value(), nullptr);
  EXPECT_EQ(run("set", {{"path", path}, {"key", "user"}, {"value", nullptr}}, "mini").value(), nullptr);

  auto native = registry->open("store.json").value();
  EXPECT_EQ(native->get("theme"), Json("dark"));
  native->set("fresh", true);

  EXPECT_EQ(run("get", {{"path", path}, {"key", "fresh"}}, "updater").value(), (Json{{"exists", true}, {"value", true}}));
  // A stored null and a missing key are different things.
  EXPECT_EQ(run("get", {{"path", path}, {"key", "user"}}).value(), (Json{{"exists", true}, {"value", nullptr}}));
  EXPECT_EQ(run("get", {{"path", path}, {"key", "never"}}).value(), (Json{{"exists", false}, {"value", nullptr}}));
  EXPECT_EQ(run("has", {{"key", "theme"}}).value(), true);  // the default file name
  EXPECT_EQ(run("keys", {{"path", path}}).value(), (Json{"theme", "user", "fresh"}));
  EXPECT_EQ(run("values", {{"path", path}}).value(), (Json{"dark", nullptr, true}));
  EXPECT_EQ(run("entries", {{"path", path}}).value(), Json::parse(R"([["theme","dark"],["user",null],["fresh",true]])"));
  EXPECT_EQ(run("length", {{"path", path}}).value(), 3);
  EXPECT_EQ(run("delete", {{"path", path}, {"key", "user"}}).value(), true);
  EXPECT_EQ(run("delete", {{"path", path}, {"key", "user"}}).value(), false);
  EXPECT_EQ(run("save", {{"path", path}}).value(), nullptr);
  EXPECT_EQ(Json::parse(tarnwell_test::read_file(tmp.path() / "store.json")), (Json{{"theme", "dark"}, {"fresh", true}}));
  EXPECT_EQ(run("clear", {{"path", path}}).value(), nullptr);
  EXPECT_EQ(native->length(), 0u);

  std::lock_guard lock(mu);
  std::vector<Json> payloads;
  for (const auto& [event, payload] : events) {
    EXPECT_EQ(event, "store://change");
    payloads.push_back(payload);
  }
  EXPECT_EQ(payloads, (std::vector<Json>{
                          Json::parse(R"({"path":"store.json","key":"theme","value":"dark","exists":true,"kind":"set"})"),
                          Json::parse(R"({"path":"store.json","key":"user","value":null,"exists":true,"kind":"set"})"),
                          Json::parse(R"({"path":"store.json","key":"fresh","value":true,"exists":true,"kind":"set"})"),
                          Json::parse(R"({"path":"store.json","key":"user","value":null,"exists":false,"kind":"delete"})"),
                          Json::parse(R"({"path":"store.json","key":null,"value":null,"exists":false,"kind":"clear"})"),
                      }));
}

TEST_F(StoreServiceTest, RefusesBadNamesAndArgumentsWithClearTexts) {
  struct Case {
    const char* op;
    Json args;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"get", {{"path", "../store.json"}, {"key", "a"}}, "invalid store file name \"../store.json\": expected a plain file name"},
           {"get", {{"path", "sub/store.json"}, {"key", "a"}}, "invalid store file name \"sub/store.json\": expected a plain file name"},
           {"get", {{"path", ".."}, {"key", "a"}}, "invalid store file name \"..\": expected a plain file name"},
           {"get", {{"path", 7}, {"key", "a"}}, "invalid args `path` for command `plugin:store|get`: invalid type: integer, expected a string"},
           {"get", Json::object(), "invalid args `key` for command `plugin:store|get`: command plugin:store|get missing required key key"},
           {"set", {{"key", "a"}}, "invalid args `value` for command `plugin:store|set`: command plugin:store|set missing required key value"},
           {"delete", {{"key", 1.5}}, "invalid args `key` for command `plugin:store|delete`: invalid type: floating-point number, expected a string"},
           {"keys", Json::array(), "invalid args `path` for command `plugin:store|keys`: expected an object of arguments, found array"},
       }) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    auto r = run(c.op, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  Answers a;
  ServiceCall unknown = call("store", "drop_everything", Json::object(), "main", a.sink());
  EXPECT_FALSE(service->handle(unknown));
  EXPECT_TRUE(a.got.empty());
}

TEST_F(StoreServiceTest, AnUnreadableStoreGivesItsErrorAndStaysUntouched) {
  auto failing = StoreService([](const std::string&) -> Result<std::shared_ptr<store::Store>> {
    return err("Is a directory (os error 21)");
  }, {});
  Answers a;
  ServiceCall c = call("store", "get", {{"path", "store.json"}, {"key", "x"}}, "main", a.sink());
  EXPECT_TRUE(failing.handle(c));
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0].error(), "Is a directory (os error 21)");
}

TEST(LogService, PageRecordsCarryTheWebviewTarget) {
  tarnwell_test::LogCapture capture;
  LogService service;
  struct Case {
    Json args;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {{{"level", "info"}, {"message", "Storage Initialize Completed"}, {"location", "/src/App.vue:12"}}, std::nullopt},
           {{{"level", "warn"}, {"message", "careful"}}, std::nullopt},
           {{{"level", 5}, {"message", "numbered"}, {"location", "x"}}, std::nullopt},
           {{{"level", "debug"}, {"message", "dropped below Info"}}, std::nullopt},
           {{{"level", "fatal"}, {"message", "m"}}, "invalid args `level` for command `plugin:log|log`: expected one of trace, debug, info, warn, error"},
           {{{"level", 6}, {"message", "m"}}, "invalid args `level` for command `plugin:log|log`: expected one of trace, debug, info, warn, error"},
           {{{"level", "info"}}, "invalid args `message` for command `plugin:log|log`: command plugin:log|log missing required key message"},
       }) {
    SCOPED_TRACE(c.args.dump());
    Answers a;
    ServiceCall sc = call("log", "log", c.args, "mini", a.sink());
    ASSERT_TRUE(service.handle(sc));
    ASSERT_EQ(a.got.size(), 1u);
    if (c.error) {
      EXPECT_EQ(a.got[0].error(), *c.error);
    } else {
      EXPECT_EQ(a.got[0].value(), nullptr);
    }
  }
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target, "webview:/src/App.vue:12");
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].message, "Storage Initialize Completed");
  EXPECT_EQ(records[1].target, "webview:mini");  // no location: the window's label
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(records[2].level, log::Level::Error);
}

class TwoWindows final : public WindowSink {
 public:
  std::vector<std::string> labels() const override { return {"main", "updater"}; }
  Result<void> deliver(const std::string& label, const std::string& event, const Json& payload) override {
    got.push_back(label + " " + event + " " + payload.dump());
    return ok();
  }
  std::vector<std::string> got;
};

TEST(EventService, PageEventsGoThroughTheNativeBus) {
  auto bus = make_event_bus();
  auto sink = std::make_shared<TwoWindows>();
  bus->set_window_sink(sink);
  std::vector<std::string> native;
  bus->listen("session-sync", [&](const std::string& e, const Json& p) { native.push_back(e + " " + p.dump()); });
  EventService service(*bus);
  auto run = [&](const std::string& op, Json args) {
    Answers a;
    ServiceCall c = call("event", op, std::move(args), "main", a.sink());
    EXPECT_TRUE(service.handle(c));
    return a.got.at(0);
  };
  EXPECT_EQ(run("emit", {{"event", "session-sync"}, {"payload", {{"id", 3}}}}).value(), nullptr);
  EXPECT_EQ(run("emit_to", {{"target", "updater"}, {"event", "session-sync"}, {"payload", 1}}).value(), nullptr);
  EXPECT_EQ(run("emit", {{"event", "no-payload"}}).value(), nullptr);
  EXPECT_EQ(sink->got, (std::vector<std::string>{"main session-sync {\"id\":3}", "updater session-sync {\"id\":3}",
                                                 "updater session-sync 1", "main no-payload null",
                                                 "updater no-payload null"}));
  EXPECT_EQ(native, (std::vector<std::string>{"session-sync {\"id\":3}", "session-sync 1"}));

  EXPECT_FALSE(run("emit_to", {{"target", "mini"}, {"event", "x"}}).ok());
  EXPECT_EQ(run("emit", {{"event", "bad name"}}).error(),
            "invalid args `event` for command `plugin:event|emit`: event names may only hold letters, digits, '-', '/', ':' and '_'");
  EXPECT_EQ(run("emit_to", {{"event", "x"}}).error(),
            "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key target");
}

TEST(InfoServices, PlatformAndApplicationIdentity) {
  OsService os;
  AppService app(manifest().identity, "2.50.6");
  auto ask = [](PlatformService& s, const std::string& op) {
    Answers a;
    ServiceCall c = call(s.service(), op, Json::object(), "main", a.sink());
    EXPECT_TRUE(s.handle(c)) << op;
    return a.got.at(0).value();
  };
  EXPECT_EQ(ask(os, "platform"), "linux");
  EXPECT_EQ(ask(os, "family"), "unix");
  EXPECT_FALSE(ask(os, "arch").get<std::string>().empty());
  EXPECT_EQ(ask(app, "version"), "1.3.8");
  EXPECT_EQ(ask(app, "name"), "TarnwellApp");
  EXPECT_EQ(ask(app, "identifier"), "com.tarnwell-app.app");
  EXPECT_EQ(ask(app, "shell_version"), "2.50.6");
}

TEST(PathService, AnswersTheFolderDownloadsGoTo) {
  // Wired as the shell wires it: the folder of the track downloads, under this run's data home.
  TempDir tmp;
  tarnwell_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", tmp.path().string() + "/");
  ServiceRouter router{PermissionTable(manifest())};
  router.add(std::make_shared<PathService>([] { return script::track::get_audio_dir(script::track::default_tracks_env()); }));
  auto ask = [&](const std::string& op, const std::string& window) {
    Answers a;
    router.route(call("path", op, Json::object(), window, a.sink()));
    EXPECT_EQ(a.got.size(), 1u);
    return a.got.at(0);
  };
  EXPECT_EQ(ask("audio_dir", "main").value(), Json((tmp.path() / "com.tarnwell-app.app" / "audio").string()));
  EXPECT_EQ(ask("audio_dir", "mini").error(), "path.audio_dir not allowed on window \"mini\"");
  EXPECT_EQ(ask("audio_dir", "updater").error(), "path.audio_dir not allowed on window \"updater\"");
  EXPECT_EQ(ask("join", "main").error(), "plugin:path|join is not available in this version");
}

TEST(PathService, TrailingSlashesGoAndFailuresPassThrough) {
  struct Case {
    Result<std::filesystem::path> folder;
    Result<Json> expected;
  };
  const std::vector<Case> cases = {
      {std::filesystem::path("/home/ann/.local/share/app/audio/"), Json("/home/ann/.local/share/app/audio")},
      {std::filesystem::path("/home/ann/.local/share/app/./audio"), Json("/home/ann/.local/share/app/audio")},
      {std::filesystem::path("/data/caf\xC3\xA9/au\xFF" "dio"), Json("/data/caf\xC3\xA9/au\xEF\xBF\xBD" "dio")},
      {err("Cannot resolve app local data dir: no home folder"), err("Cannot resolve app local data dir: no home folder")},
  };
  for (const auto& c : cases) {
    PathService service([&] { return c.folder; });
    Answers a;
    ServiceCall sc = call("path", "audio_dir", Json::object(), "main", a.sink());
    ASSERT_TRUE(service.handle(sc));
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].ok(), c.expected.ok());
    if (c.expected.ok()) EXPECT_EQ(a.got[0].value(), c.expected.value());
    else EXPECT_EQ(a.got[0].error(), c.expected.error());
  }
}

TEST(OauthService, StartsAndCancelsLoopbackListeners) {
  std::vector<std::string> urls;
  platform::oauth::LoopbackListener listener([&urls](const std::string& url) { urls.push_back(url); });
  OauthService service(listener);
  auto run = [&](const std::string& op, Json args) {
    Answers a;
    ServiceCall c = call("oauth", op, std::move(args), "main", a.sink());
    EXPECT_TRUE(service.handle(c));
    return a.got.at(0);
  };
  auto port = run("start", {{"config", {{"ports", Json::array()}, {"response", "<p>Signed in</p>"}}}});
  ASSERT_TRUE(port.ok()) << port.error();
  ASSERT_TRUE(port->is_number_unsigned());
  EXPECT_GT(port->get<std::uint64_t>(), 0u);
  EXPECT_EQ(listener.running_ports(), std::vector<std::uint16_t>{static_cast<std::uint16_t>(port->get<std::uint64_t>())});
  EXPECT_EQ(run("cancel", {{"port", *port}}).value(), nullptr);
  EXPECT_EQ(run("cancel", {{"port", *port}}).error(), "No OAuth listener is running on port " + port->dump());

  struct Case {
    const char* op;
    Json args;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"start", Json::object(), "invalid args `config` for command `plugin:oauth|start`: command plugin:oauth|start missing required key config"},
           {"start", {{"config", {{"ports", {"4000"}}}}}, "invalid args `config` for command `plugin:oauth|start`: ports must be integers from 0 to 65535"},
           {"start", {{"config", {{"ports", {70000}}}}}, "invalid args `config` for command `plugin:oauth|start`: ports must be integers from 0 to 65535"},
           {"start", {{"config", {{"ports", 4000}}}}, "invalid args `config` for command `plugin:oauth|start`: ports must be a list of port numbers"},
           {"cancel", {{"port", -1}}, "invalid args `port` for command `plugin:oauth|cancel`: invalid value: integer `-1`, expected an integer from 0 to 65535"},
       }) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(run(c.op, c.args).error(), c.error);
  }
  EXPECT_TRUE(listener.running_ports().empty());
  EXPECT_TRUE(urls.empty());
}

TEST(Args, IntegersAreStrict) {
  auto read = [](Json value) {
    ServiceCall c = call("process", "exit", Json{{"code", value}}, "main", {});
    return Args(c).optional_integer("code", -5, 5);
  };
  EXPECT_EQ(read(3).value(), 3);
  EXPECT_EQ(read(-5).value(), -5);
  EXPECT_FALSE(read(nullptr).value().has_value());
  EXPECT_EQ(read(6).error(), "invalid args `code` for command `plugin:process|exit`: invalid value: integer `6`, expected an integer from -5 to 5");
  EXPECT_EQ(read(1.0).error(), "invalid args `code` for command `plugin:process|exit`: invalid type: floating-point number, expected an integer from -5 to 5");
  EXPECT_EQ(read("1").error(), "invalid args `code` for command `plugin:process|exit`: invalid type: string, expected an integer from -5 to 5");
  EXPECT_FALSE(read(Json(18446744073709551615ull)).ok());
  ServiceCall bytes{PluginName{"process", "exit"}, Json::binary({1}), true, "main", {}};
  EXPECT_EQ(Args(bytes).optional_integer("code", 0, 1).error(),
            "command plugin:process|exit expected a value for key code but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace tarnwell_lib::host
