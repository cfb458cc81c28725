#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/menu_service.hpp"
#include "log.hpp"
#include "menu.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tarnwell_lib::menu {
namespace {

using tarnwell_test::LogCapture;

// Records every operation as one text, in order.
class RecordingHost final : public MenuHost {
 public:
  explicit RecordingHost(bool main) : main_(main) {}
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  bool has_main() const override { return main_; }
  void emit(const std::string& event) override { calls.push_back("emit " + event); }
  void eval_in_main(const std::string& script) override { calls.push_back("eval " + script); }
  void minimize_main() override { calls.push_back("minimize"); }
  void show_and_focus_main() override { calls.push_back("show+focus"); }
  void hide_main() override { calls.push_back("hide"); }
  std::vector<std::string> calls;

 private:
  bool main_;
};

struct Case {
  const char* id;
  std::vector<std::string> with_main;     // operations when `main` exists
  std::vector<std::string> without_main;  // operations when it does not
  std::vector<std::string> log;           // log lines when `main` exists
};

TEST(HandleMenuEvent, EveryIdWithAndWithoutMain) {
  const std::vector<Case> cases = {
      {"exit", {"exit 0"}, {"exit 0"}, {}},
      {"about", {"emit menu-about"}, {}, {}},
      {"reload", {"eval window.location.reload()"}, {}, {}},
      {"minimize", {"minimize"}, {}, {}},
      {"show_app", {"show+focus"}, {}, {}},
      {"close", {"hide"}, {}, {}},
      {"maximize", {"emit menu-maximize"}, {}, {}},
      {"fullscreen", {"emit menu-maximize"}, {}, {}},
      {"clear_cache", {"emit menu-clear-cache"}, {}, {}},
      {"clear-cache", {"emit menu-clear-cache"}, {}, {}},
      {"check_updates", {"emit menu-check-updates"}, {}, {}},
      {"check-updates", {"emit menu-check-updates"}, {}, {}},
      {"logout", {"emit menu-logout"}, {}, {}},
      // Exact, case-sensitive ids: anything else is only logged.
      {"Reload", {}, {}, {"INFO tarnwell_lib::menu Unhandled menu event: Reload"}},
      {"EXIT", {}, {}, {"INFO tarnwell_lib::menu Unhandled menu event: EXIT"}},
      {"about ", {}, {}, {"INFO tarnwell_lib::menu Unhandled menu event: about "}},
      {"", {}, {}, {"INFO tarnwell_lib::menu Unhandled menu event: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("id \"") + c.id + "\"");
    {
      LogCapture logs(LogCapture::Output::Kept);
      RecordingHost host(true);
      handle_menu_event(host, c.id);
      EXPECT_EQ(host.calls, c.with_main);
      EXPECT_EQ(logs.lines(), c.log);
    }
    {
      LogCapture logs(LogCapture::Output::Kept);
      RecordingHost host(false);
      handle_menu_event(host, c.id);
      EXPECT_EQ(host.calls, c.without_main);
      EXPECT_TRUE(logs.lines().empty()) << "nothing is logged without a main window";
    }
  }
}


// The title bar reads the app menu's table and chooses through the menu handler, as the pages
// reach it: through the router and the manifest's permission sets.
TEST(AppMenu, TheTitleBarReadsTheTableAndChoosesThroughTheMenuHandler) {
  host::ServiceRouter router{host::PermissionTable(testing::manifest())};
  RecordingHost host(true);
  router.add(std::make_shared<host::MenuService>(app_menu(testing::manifest().identity.product_name),
                                                 [&host](const std::string& id) { return activate_app_menu_item(host, id); }));
  auto route = [&router](const std::string& op, Json args, const std::string& window = "main") {
    return testing::route(router, "menu", op, std::move(args), window);
  };
  EXPECT_EQ(route("items", Json::object()).value(), Json::parse(R"([
    {"title": "TarnwellApp", "items": [{"id": "about", "text": "About Tarnwell"}, {"separator": true},
                                       {"id": "quit", "text": "Quit TarnwellApp", "shortcut": "Ctrl+Q"}]},
    {"title": "View", "items": [{"id": "reload", "text": "Reload"}]},
    {"title": "Window", "items": [{"id": "minimize", "text": "Minimize"}]},
    {"title": "Help", "items": [{"id": "check_updates", "text": "Check for Updates"}, {"id": "clear_cache", "text": "Clear Cache"}]}
  ])"));
  for (const char* id : {"about", "check_updates", "clear_cache", "reload", "minimize", "quit"})
    EXPECT_EQ(route("activate", {{"id", id}}).value(), nullptr) << id;
  EXPECT_EQ(host.calls, (std::vector<std::string>{"emit menu-about", "emit menu-check-updates", "emit menu-clear-cache",
                                                  "eval window.location.reload()", "minimize", "exit 0"}));
  // Only the app menu's items: the tray's exit and logout, other spellings and other windows are refused.
  host.calls.clear();
  for (const char* id : {"exit", "logout", "show_app", "clear-cache", "About", ""})
    EXPECT_EQ(route("activate", {{"id", id}}).error(), std::string("no item `") + id + "` in the app menu");
  EXPECT_EQ(route("activate", {{"id", "about"}}, "mini").error(), "menu.activate not allowed on window \"mini\"");
  EXPECT_EQ(route("items", Json::object(), "updater").error(), "menu.items not allowed on window \"updater\"");
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace tarnwell_lib::menu
