// The platform services the manifest grants to the pages beyond the core ones: window positioning,
// the shell's open, file access with its scope and the resources the pages hold (the app menu's
// service is tested with the menu handler, tests/platform/menu_test.cpp).
// Each is reached as the pages reach it: through the router and the manifest's permission sets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "foundation/support.hpp"
#include "host/fs_service.hpp"
#include "host/opener_service.hpp"
#include "host/positioner_service.hpp"
#include "host/services.hpp"
#include "platform/support.hpp"

namespace tarnwell_lib::host {
namespace {

namespace fs = std::filesystem;
using tarnwell_test::PrivateHome;
using tarnwell_test::write_file;
using testing::Answer;
using testing::manifest;
using testing::RecordingRunner;
using testing::route;

const Background inline_background = [](std::function<void()> task) { task(); };

// ---------------------------------------------------------------- positioner

class RecordingPlacer final : public WindowPlacer {
 public:
  Result<Geometry> geometry(const std::string& label) override {
    if (label == "gone") return err("window not found: gone");
    // A 1920x1080 screen with a 32-pixel panel on top; the window is 336x155.
    return Geometry{Rect{0, 32, 1920, 1048}, 336, 155};
  }
  Result<void> move(const std::string& label, Point at) override {
    moves.push_back(label + " " + std::to_string(static_cast<int>(at.x)) + "," + std::to_string(static_cast<int>(at.y)));
    return ok();
  }
  std::vector<std::string> moves;
};

TEST(Positioner, PlacesWindowsOnTheScreenAndByTheTrayIcon) {
  const Rect area{0, 32, 1920, 1048};
  const Rect tray{1800, 0, 24, 32};  // an icon in a top panel
  struct Case {
    const char* position;
    bool constrained;
    std::optional<Rect> tray;
    Result<Point> expected;
  };
  const std::vector<Case> cases = {
      {"TopLeft", false, {}, Point{0, 32}},
      {"TopRight", false, {}, Point{1584, 32}},
      {"BottomLeft", false, {}, Point{0, 925}},
      {"BottomRight", false, {}, Point{1584, 925}},
      {"TopCenter", false, {}, Point{792, 32}},
      {"BottomCenter", false, {}, Point{792, 925}},
      {"LeftCenter", false, {}, Point{0, 479}},  // 32 + (1048 - 155) / 2, rounded
      {"RightCenter", false, {}, Point{1584, 479}},
      {"Center", false, {}, Point{792, 479}},
      {"TrayBottomLeft", false, tray, Point{1800, 32}},
      {"TrayBottomRight", false, tray, Point{1488, 32}},
      {"TrayBottomCenter", false, tray, Point{1644, 32}},
      {"TrayLeft", false, tray, Point{1800, -155}},
      // Kept inside the work area: off the right edge and above the panel are pulled in.
      {"TrayBottomLeft", true, tray, Point{1584, 32}},
      {"TrayLeft", true, tray, Point{1584, 32}},
      {"TrayCenter", false, std::nullopt, err("the tray icon's position is not known yet")},
      {"topleft", false, {}, err("unknown position \"topleft\"")},
      {"", false, {}, err("unknown position \"\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.position) + (c.constrained ? " constrained" : ""));
    auto got = place_window(c.position, area, 336, 155, c.tray, c.constrained);
    ASSERT_EQ(got.ok(), c.expected.ok());
    if (c.expected.ok()) {
      EXPECT_EQ(got->x, c.expected->x);
      EXPECT_EQ(got->y, c.expected->y);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST(Positioner, EveryWindowMovesItselfThroughItsGrants) {
  ServiceRouter router{PermissionTable(manifest())};
  RecordingPlacer placer;
  router.add(std::make_shared<PositionerService>(placer));

  EXPECT_EQ(route(router, "positioner", "move_window", {{"position", "TopRight"}}, "mini").value(), nullptr);
  EXPECT_EQ(route(router, "positioner", "move_window_constrained", {{"position", "Center"}}, "updater").value(), nullptr);
  EXPECT_EQ(route(router, "positioner", "move_window", {{"position", "TrayCenter"}}, "main").error(),
            "the tray icon's position is not known yet");
  EXPECT_EQ(route(router, "positioner", "set_tray_icon_state", {{"position", {{"x", 1800}, {"y", 0}}}, {"size", {{"width", 24}, {"height", 32}}}},
                  "mini")
                .value(),
            nullptr);
  EXPECT_EQ(route(router, "positioner", "move_window_constrained", {{"position", "TrayBottomCenter"}}, "main").value(), nullptr);
  EXPECT_EQ(placer.moves, (std::vector<std::string>{"mini 1584,32", "updater 792,479", "main 1584,32"}));

  for (const auto& [args, error] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "invalid args `position` for command `plugin:positioner|move_window`: command plugin:positioner|move_window missing required key position"},
           {{{"position", 3}}, "invalid args `position` for command `plugin:positioner|move_window`: invalid type: integer, expected a string"},
       }) {
    EXPECT_EQ(route(router, "positioner", "move_window", args).error(), error);
  }
  EXPECT_EQ(route(router, "positioner", "set_tray_icon_state", {{"position", {{"x", "1"}, {"y", 0}}}, {"size", {{"width", 1}, {"height", 1}}}}).error(),
            "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: expected {x, y} with finite numbers");
  EXPECT_EQ(route(router, "positioner", "set_tray_icon_state", {{"position", {{"x", 1}, {"y", 0}}}, {"size", {{"width", -1}, {"height", 1}}}}).error(),
            "invalid args `size` for command `plugin:positioner|set_tray_icon_state`: expected {width, height} with numbers from 0");
  EXPECT_EQ(placer.moves.size(), 3u) << "refused calls move nothing";
}

// ---------------------------------------------------------------- the shell's open

TEST(ShellOpen, OpensWhatTheManifestsPrefixesAllowFromEveryWindow) {
  ServiceRouter router{PermissionTable(manifest())};
  RecordingRunner runner;
  router.add(std::make_shared<ShellOpenService>(manifest().shell_open_prefixes, runner, inline_background));
  struct Case {
    std::string path;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://example.org/faq", true},
      {"HTTP://example.org", true},
      {"mailto:help@example.org", true},
      {"tel:+441234567", true},
      {"http:example.org", false},  // the URL opener takes it; the shell's prefixes do not
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"app://localhost/lobby", false},
      {"/usr/bin/xterm", false},
      {"https://example.org/\nx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    runner.calls.clear();
    for (const char* window : {"main", "mini", "updater"}) {
      auto r = route(router, "shell", "open", {{"path", c.path}}, window);
      EXPECT_EQ(r.ok(), c.opened) << (r.ok() ? "" : r.error());
      if (!c.opened) {
        EXPECT_NE(r.error().find("refused to open"), std::string::npos) << r.error();
      }
    }
    if (c.opened) {
      ASSERT_EQ(runner.calls.size(), 3u);
      EXPECT_EQ(runner.calls[0].program, "xdg-open");
      EXPECT_EQ(runner.calls[0].args, std::vector<std::string>{c.path});
    } else {
      EXPECT_TRUE(runner.calls.empty());
    }
  }
  EXPECT_EQ(route(router, "shell", "open", {{"path", "https://example.org"}, {"with", "firefox"}}).error(),
            "invalid args `with` for command `plugin:shell|open`: opening with a chosen program is not granted");
  EXPECT_EQ(route(router, "shell", "open", {{"path", "https://example.org"}, {"with", nullptr}}).value(), nullptr);
  EXPECT_EQ(route(router, "shell", "execute", {{"program", "sh"}}).error(), "shell.execute not allowed on window \"main\"");
}

// ---------------------------------------------------------------- file access

// A private home with the application's folders and things around them.
class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    data = home.root() / "data" / "com.tarnwell-app.app";
    logs = home.root() / "state" / "com.tarnwell-app.app" / "logs";
    fs::create_directories(data / "audio");
    fs::create_directories(data / "certificates");
    fs::create_directories(logs);
    write_file(data / "store.json", "{\"theme\":\"dark\"}");
    write_file(data / "notes.txt", "first\r\nsecond\n\nlast");
    write_file(data / "audio" / "rain.wav", "RIFF");
    write_file(data / "oauth_client_secret", "s3cret");
    write_file(data / "certificates" / "ca.key", "KEY");
    write_file(logs / "logs.log", "[INFO] started\n");
    write_file(home.root() / "outside.txt", "outside");
    fs::create_symlink(home.root() / "outside.txt", data / "escape.txt");
    fs::create_symlink(data / "store.json", data / "settings-link.json");
    fs::create_symlink(data / "audio" / "rain.wav", data / "deep-link.wav");
    fs::create_symlink(data, home.root() / "data-link");

    files = std::make_shared<FsService>(FsScope(fs_roots(manifest().fs_scope), manifest().asset_scope_deny), inline_background,
                                        [this](const std::string& label, const std::string& event, const Json& payload) {
                                          std::lock_guard lock(mu);
                                          events.push_back(label + " " + event + " " + payload.dump());
                                          cv.notify_all();
                                        });
    router.add(files);
    router.add(std::make_shared<ResourcesService>(*files));
  }

  Result<Json> call(const std::string& op, Json args, const std::string& window = "main") {
    return route(router, "fs", op, std::move(args), window);
  }
  Json path(const fs::path& p) { return Json{{"path", p.string()}}; }

  PrivateHome home;
  fs::path data, logs;
  // What the watcher's thread reports into, declared before the service (and the router that
  // holds it) so that thread has ended before they go.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  ServiceRouter router{PermissionTable(manifest())};
  std::shared_ptr<FsService> files;
};

TEST_F(FileAccess, ReadsOnlyTheGrantedFoldersAndTheirDirectEntries) {
  const std::string forbidden = "forbidden path";
  struct Case {
    std::string path;
    std::optional<std::string> base_dir;
    std::optional<std::string> text;  // read_text_file's answer, or nothing when refused
    std::string refusal = {};         // part of the refusal
  };
  const std::vector<Case> cases = {
      {(data / "store.json").string(), {}, "{\"theme\":\"dark\"}"},
      {"store.json", "AppData", "{\"theme\":\"dark\"}"},
      {"store.json", "AppLocalData", "{\"theme\":\"dark\"}"},
      {"logs.log", "AppLog", "[INFO] started\n"},
      {(data / "settings-link.json").string(), {}, "{\"theme\":\"dark\"}"},       // a link to an entry in scope
      {(home.root() / "data-link" / "store.json").string(), {}, "{\"theme\":\"dark\"}"},  // really in scope
      {(data / "audio" / "rain.wav").string(), {}, {}, "only the application's configuration"},  // deeper
      {"audio/rain.wav", "AppData", {}, "only the application's configuration"},
      {(data / "deep-link.wav").string(), {}, {}, "it leads outside the granted folders"},
      {(data / "escape.txt").string(), {}, {}, "it leads outside the granted folders"},
      {(home.root() / "outside.txt").string(), {}, {}, "only the application's configuration"},
      {"/etc/passwd", {}, {}, "only the application's configuration"},
      {(data / "audio" / ".." / "store.json").string(), {}, {}, "it must not contain \"..\""},
      {"../outside.txt", "AppData", {}, "it must not contain \"..\""},
      {(data / "oauth_client_secret").string(), {}, {}, "this entry is not given to the pages"},
      {(data / "certificates").string(), {}, {}, "this entry is not given to the pages"},
      {"store.json", {}, {}, "it must be absolute"},
      {"/store.json", "AppData", {}, "a path with a base folder must be relative"},
      {(data / "store.json").string() + std::string(1, '\0') + "x", {}, {}, "it contains NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.base_dir ? " in " + *c.base_dir : ""));
    Json args = path(c.path);
    if (c.base_dir) args["options"] = Json{{"baseDir", *c.base_dir}};
    auto r = call("read_text_file", args, "mini");
    if (c.text) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), Json(*c.text));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(forbidden, 0), 0u) << r.error();
      EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
      // exists refuses out-of-scope paths too rather than telling what lies there.
      EXPECT_FALSE(call("exists", args).ok());
    }
  }
  EXPECT_EQ(call("read_text_file", {{"path", "x"}, {"options", {{"baseDir", "Home"}}}}).error(),
            "unknown base folder \"Home\": expected AppConfig, AppData, AppLocalData, AppCache or AppLog");
}

TEST_F(FileAccess, ExistsStatAndFolders) {
  EXPECT_EQ(call("exists", path(data / "store.json")).value(), true);
  EXPECT_EQ(call("exists", path(data / "missing.json"), "updater").value(), false);
  EXPECT_EQ(call("exists", {{"path", ""}, {"options", {{"baseDir", "AppConfig"}}}}).value(), false);  // not made yet

  auto st = call("stat", path(data / "store.json")).value();
  EXPECT_EQ(st["isFile"], true);
  EXPECT_EQ(st["isDirectory"], false);
  EXPECT_EQ(st["size"], 16);
  EXPECT_EQ(call("stat", path(data / "audio")).value()["isDirectory"], true);
  // lstat tells the link itself, even one that leads out of scope; stat follows only inside it.
  EXPECT_EQ(call("lstat", path(data / "escape.txt")).value()["isSymlink"], true);
  EXPECT_EQ(call("stat", path(data / "settings-link.json")).value()["isSymlink"], false);
  EXPECT_EQ(call("stat", path(data / "missing.json")).error(),
            "failed to read \"" + (data / "missing.json").string() + "\": No such file or directory (os error 2)");

  auto listing = call("read_dir", {{"path", "."}, {"options", {{"baseDir", "AppData"}}}}).value();
  std::vector<std::string> names;
  for (const auto& e : listing) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"audio", "certificates", "deep-link.wav", "escape.txt", "notes.txt",
                                             "oauth_client_secret", "settings-link.json", "store.json"}));
  EXPECT_EQ(listing[0], (Json{{"name", "audio"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}));
  EXPECT_EQ(listing[2]["isSymlink"], true);

  EXPECT_EQ(call("read_file", path(logs / "logs.log")).value(), Json::parse("[91,73,78,70,79,93,32,115,116,97,114,116,101,100,10]"));
  EXPECT_EQ(call("read_file", path(data / "audio")).error(), "failed to read \"" + (data / "audio").string() + "\": not a regular file");
}

TEST_F(FileAccess, OpenFilesAndLineReadersBelongToTheirWindow) {
  auto rid = call("open", {{"path", (data / "store.json").string()}, {"options", {{"read", true}}}}, "mini");
  ASSERT_TRUE(rid.ok()) << rid.error();
  EXPECT_EQ(call("read", {{"rid", *rid}, {"len", 5}}, "mini").value(), Json::parse("[123,34,116,104,101]"));
  EXPECT_EQ(call("seek", {{"rid", *rid}, {"offset", -2}, {"whence", 2}}, "mini").value(), 14);
  EXPECT_EQ(call("read", {{"rid", *rid}, {"len", 100}}, "mini").value(), Json::parse("[34,125]"));
  EXPECT_EQ(call("read", {{"rid", *rid}, {"len", 100}}, "mini").value(), Json::array());
  EXPECT_EQ(call("fstat", {{"rid", *rid}}, "mini").value()["size"], 16);
  // Another window cannot use or close it.
  const std::string unknown = "no open file with id " + rid->dump();
  EXPECT_EQ(call("read", {{"rid", *rid}, {"len", 1}}, "main").error(), unknown);
  EXPECT_EQ(route(router, "resources", "close", {{"rid", *rid}}, "main").error(), unknown);

  for (const char* option : {"write", "append", "truncate", "create", "createNew"})
    EXPECT_EQ(call("open", {{"path", (data / "store.json").string()}, {"options", {{option, true}}}}).error(),
              std::string("file access is read-only: the option ") + option + " is not granted");

  auto lines = call("read_text_file_lines", path(data / "notes.txt"));
  ASSERT_TRUE(lines.ok()) << lines.error();
  std::vector<Json> got;
  for (int i = 0; i < 5; ++i) got.push_back(call("read_text_file_lines_next", {{"rid", *lines}}).value());
  EXPECT_EQ(got, (std::vector<Json>{"first", "second", "", "last", nullptr}));
  EXPECT_EQ(call("read_text_file_lines_next", {{"rid", *lines}}).error(), "no open file with id " + lines->dump())
      << "a reader closes itself at the end";
  EXPECT_EQ(call("read_text_file_lines_next", {{"rid", *rid}}, "mini").error(), "no line reader with id " + rid->dump());

  EXPECT_EQ(route(router, "resources", "close", {{"rid", *rid}}, "mini").error(), "resources.close not allowed on window \"mini\"");
  files->release_window("mini");  // its page went away
  EXPECT_EQ(call("fstat", {{"rid", *rid}}, "mini").error(), unknown);

  // A window holds a bounded number; closing one makes room again.
  std::vector<Json> held;
  for (int i = 0; i < 64; ++i) held.push_back(call("open", path(data / "store.json")).value());
  EXPECT_EQ(call("open", path(data / "store.json")).error(), "too many open files in this window (64 at most); close some first");
  EXPECT_TRUE(call("open", path(data / "store.json"), "mini").ok()) << "other windows have their own";
  EXPECT_EQ(route(router, "resources", "close", {{"rid", held[0]}}).value(), nullptr);
  EXPECT_TRUE(call("open", path(data / "store.json")).ok());
}

TEST_F(FileAccess, WatchesReportChangesToTheWatchingWindow) {
  auto rid = call("watch", {{"paths", {"."}}, {"options", {{"baseDir", "AppData"}}}}, "mini");
  ASSERT_TRUE(rid.ok()) << rid.error();
  write_file(data / "fresh.txt", "x");
  const std::string expected =
      "mini fs://watch " + Json{{"rid", *rid}, {"kind", "create"}, {"paths", {(data / "fresh.txt").string()}}}.dump();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !events.empty(); })) << "no change reported";
    EXPECT_EQ(events.front(), expected);
  }
  EXPECT_EQ(call("unwatch", {{"rid", *rid}}, "main").error(), "no open file with id " + rid->dump());
  EXPECT_EQ(call("unwatch", {{"rid", *rid}}, "mini").value(), nullptr);

  EXPECT_EQ(call("watch", {{"paths", {(data / "audio" / "rain.wav").string()}}}).error().rfind("forbidden path", 0), 0u);
  EXPECT_EQ(call("watch", {{"paths", {(data / "audio").string()}}, {"options", {{"recursive", true}}}}).error(),
            "recursive watching is not granted: only a granted folder and its direct entries may be watched");
  EXPECT_EQ(call("watch", {{"paths", Json::array()}}).error(),
            "invalid args `paths` for command `plugin:fs|watch`: expected a path or a list of 1 to 64 paths");
}

// The app's windows as the event bus reaches them, recording what each is sent.
class RecordingWindows final : public WindowSink {
 public:
  std::vector<std::string> labels() const override { return {"main", "mini"}; }
  Result<void> deliver(const std::string& label, const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back(label + " " + event + " " + payload.dump());
    cv_.notify_all();
    return ok();
  }
  std::optional<std::string> first_sent() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !sent_.empty(); })) return std::nullopt;
    return sent_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

// The app gives the file service a sink on its event bus, and its own hold on the bus ends with the
// application's context while the service lives on in the shell (its router and page-gone
// callback): a change the watcher's thread reports after that still reaches the watching window.
TEST_F(FileAccess, ChangesReportedAfterTheAppLetGoOfItsBusReachTheWindow) {
  auto windows = std::make_shared<RecordingWindows>();
  auto bus = make_event_bus();
  bus->set_window_sink(windows);
  ServiceRouter shell_router{PermissionTable(manifest())};
  shell_router.add(std::make_shared<FsService>(FsScope(fs_roots(manifest().fs_scope), manifest().asset_scope_deny),
                                               inline_background, emit_to_window(bus)));
  auto rid = route(shell_router, "fs", "watch", {{"paths", {"."}}, {"options", {{"baseDir", "AppData"}}}}, "mini");
  ASSERT_TRUE(rid.ok()) << rid.error();
  bus.reset();  // the application's context is gone

  write_file(data / "fresh.txt", "x");
  const std::string expected =
      "mini fs://watch " + Json{{"rid", *rid}, {"kind", "create"}, {"paths", {(data / "fresh.txt").string()}}}.dump();
  EXPECT_EQ(windows->first_sent(), expected);
}

// Every operation the manifest grants for these services is served: answered by the service or
// refused by its scope and arguments, never "not available".
TEST(GrantedServices, EveryGrantedOperationIsServed) {
  ServiceRouter router{PermissionTable(manifest())};
  RecordingPlacer placer;
  RecordingRunner runner;
  auto files = std::make_shared<FsService>(FsScope(fs_roots(manifest().fs_scope), manifest().asset_scope_deny), inline_background,
                                           FsService::EmitTo{});
  router.add(std::make_shared<PositionerService>(placer));
  router.add(std::make_shared<ShellOpenService>(manifest().shell_open_prefixes, runner, inline_background));
  router.add(files);
  router.add(std::make_shared<ResourcesService>(*files));
  std::set<std::string> seen;
  for (const auto& set : manifest().permission_sets)
    for (const auto& command : set.commands) {
      const auto bar = command.find('|');
      const std::string service = command.substr(0, bar), op = command.substr(bar + 1);
      if (service != "positioner" && service != "shell" && service != "fs" && service != "resources") continue;
      seen.insert(command);
      SCOPED_TRACE(command);
      auto r = route(router, service, op, Json::object(), set.windows.front());
      ASSERT_FALSE(r.ok()) << "empty arguments are refused";
      EXPECT_EQ(r.error().find("is not available"), std::string::npos) << r.error();
      EXPECT_EQ(r.error().find("not allowed"), std::string::npos) << r.error();
    }
  EXPECT_EQ(seen.size(), 19u);
}

}  // namespace
}  // namespace tarnwell_lib::host
