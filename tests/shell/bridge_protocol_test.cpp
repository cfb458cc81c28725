// The wire format of the page bridge and the per-window permission table of platform calls.
#include <gtest/gtest.h>

#include <set>

#include "host/bridge_protocol.hpp"
#include "platform/support.hpp"

namespace tarnwell_lib::host {
namespace {

using testing::manifest;

TEST(PermissionTable, EachWindowGetsExactlyItsGrantedOperations) {
  PermissionTable table(manifest());
  struct Case {
    const char* service;
    const char* operation;
    const char* window;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           // main-window grants only
           {"window", "primary_monitor", "main", true},
           {"window", "primary_monitor", "mini", false},
           {"window", "primary_monitor", "updater", false},
           {"window", "set_focus", "mini", false},
           {"app", "version", "main", true},
           {"app", "version", "updater", false},
           {"event", "emit", "main", true},
           {"event", "emit", "mini", false},
           {"opener", "open_url", "main", true},
           {"opener", "open_url", "mini", false},
           {"path", "audio_dir", "main", true},
           {"path", "audio_dir", "mini", false},
           {"path", "audio_dir", "updater", false},
           {"menu", "items", "main", true},
           {"menu", "activate", "main", true},
           {"menu", "activate", "mini", false},
           // all-window grants
           {"event", "emit_to", "mini", true},
           {"updater", "check", "updater", true},
           {"updater", "download_and_install", "updater", true},
           {"process", "restart", "updater", true},
           {"process", "exit", "mini", true},
           {"store", "set", "updater", true},
           {"store", "get", "mini", true},
           {"window", "close", "updater", true},
           {"window", "show", "updater", true},
           {"webview", "create_webview_window", "main", true},
           {"webview", "set_webview_zoom", "mini", true},
           {"webview", "clear_all_browsing_data", "main", true},
           {"webview", "clear_all_browsing_data", "mini", true},
           {"webview", "clear_browsing_data", "main", false},
           {"log", "log", "updater", true},
           {"os", "platform", "updater", true},
           // nowhere granted, exact matching only
           {"window", "set_always_on_top", "main", false},
           {"window", "Show", "main", false},
           {"store", "get", "Main", false},
           {"store", "get", "settings", false},
           {"fs", "write_file", "main", false},
           {"shell", "execute", "main", false},
       }) {
    SCOPED_TRACE(std::string(c.service) + "|" + c.operation + " in " + c.window);
    EXPECT_EQ(table.allowed(PluginName{c.service, c.operation}, c.window), c.allowed);
  }
}

TEST(PermissionTable, HoldsTheResolvedSetsWithTheirOverlap) {
  const auto& sets = manifest().permission_sets;
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].identifier, "main-window grants");
  EXPECT_EQ(sets[0].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(sets[1].identifier, "all-window grants");
  EXPECT_EQ(sets[1].windows, (std::vector<std::string>{"main", "mini", "updater"}));
  std::set<std::string> main_only(sets[0].commands.begin(), sets[0].commands.end());
  std::set<std::string> all(sets[1].commands.begin(), sets[1].commands.end());
  std::vector<std::string> both;
  for (const auto& c : all)
    if (main_only.contains(c)) both.push_back(c);
  // The commands granted through either set in main.
  EXPECT_EQ(both, (std::vector<std::string>{
                      "event|emit_to", "event|listen", "event|unlisten", "menu|new", "menu|set_as_app_menu",
                      "path|join", "path|resolve_directory", "tray|get_by_id", "tray|new", "tray|set_icon",
                      "tray|set_menu", "tray|set_tooltip", "webview|toggle_devtools", "window|get_all_windows",
                      "window|inner_size", "window|is_maximized", "window|theme"}));
  // 165 operations of the platform's services, the tracks folder of the music player, the title
  // bar's choice in the app menu, plus the five OS-information operations.
  EXPECT_EQ(PermissionTable(manifest()).size(), 172u);
}

TEST(PluginName, SplitsServiceAndOperation) {
  auto ok = parse_plugin_command("plugin:store|get");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->service, "store");
  EXPECT_EQ(ok->operation, "get");
  for (const char* bad : {"plugin:", "plugin:store", "plugin:|get", "plugin:store|", "plugin:a|b|c"}) {
    SCOPED_TRACE(bad);
    auto r = parse_plugin_command(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("malformed platform command ") + bad + ": expected plugin:<service>|<operation>");
  }
  EXPECT_FALSE(is_plugin_command("authenticate"));
  EXPECT_FALSE(is_plugin_command("Plugin:store|get"));
  EXPECT_EQ(not_allowed_text({"window", "primary_monitor"}, "mini"), "window.primary_monitor not allowed on window \"mini\"");
}

// {"a":{"a":...1...}} with `depth` objects.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(PageMessage, ReadsCallsAndRefusesMalformedOnes) {
  auto call = parse_page_message(R"({"cmd":"start_timer","args":{"initialSeconds":90}})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->cmd, "start_timer");
  EXPECT_EQ(call->args, Json({{"initialSeconds", 90}}));
  EXPECT_FALSE(call->bytes_payload);

  auto no_args = parse_page_message(R"({"cmd":"authenticate"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(no_args->args, Json::object());

  auto not_object = parse_page_message(R"({"cmd":"start_timer","args":[90]})");
  ASSERT_TRUE(not_object.ok());  // the command refuses it per argument
  EXPECT_EQ(not_object->args, Json::array({90}));

  // Arguments nested as deep as the limit allows still arrive (the message object is one level).
  auto deep = parse_page_message(R"({"cmd":"plugin:store|set","args":{"path":"p","key":"k","value":)" +
                                 nested_objects(126) + "}}");
  ASSERT_TRUE(deep.ok()) << deep.error();
  EXPECT_EQ(deep->args["value"].flatten().size(), 1u);

  auto bytes = parse_page_message(R"({"cmd":"upload","bytes":[0,255,7]})");
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->bytes_payload);
  ASSERT_TRUE(bytes->args.is_binary());
  const std::vector<std::uint8_t>& got = bytes->args.get_binary();  // the bytes alone, not their subtype
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 255, 7}));

  struct Case {
    std::string text;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "malformed bridge message: not JSON"},
           {"{\"cmd\":", "malformed bridge message: not JSON"},
           {"\"authenticate\"", "malformed bridge message: expected an object"},
           {"{}", "malformed bridge message: missing command name"},
           {R"({"cmd":""})", "malformed bridge message: missing command name"},
           {R"({"cmd":7})", "malformed bridge message: missing command name"},
           {R"({"cmd":"a\u0000b"})", "malformed bridge message: control character in command name"},
           {"{\"cmd\":\"" + std::string(300, 'x') + "\"}", "malformed bridge message: command name too long"},
           {R"({"cmd":"x","args":{},"bytes":[]})", "malformed bridge message: both args and bytes"},
           {R"({"cmd":"x","bytes":"abc"})", "malformed bridge message: bytes must be an array"},
           {R"({"cmd":"x","bytes":[256]})", "malformed bridge message: bytes must be 0..255"},
           {R"({"cmd":"x","bytes":[-1]})", "malformed bridge message: bytes must be 0..255"},
           {R"({"cmd":"x","bytes":[1.5]})", "malformed bridge message: bytes must be 0..255"},
           // e.g. plugin:event|emit or plugin:store|set with a payload nested 50,000 deep
           {R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + std::string(50000, '[') +
                std::string(50000, ']') + "}}",
            "malformed bridge message: nested deeper than 128 levels"},
           {R"({"cmd":"plugin:store|set","args":{"path":"store.json","key":"k","value":)" + nested_objects(50000) + "}}",
            "malformed bridge message: nested deeper than 128 levels"},
           {R"({"cmd":"plugin:store|set","args":{"path":"p","key":"k","value":)" + nested_objects(127) + "}}",
            "malformed bridge message: nested deeper than 128 levels"},
       }) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = parse_page_message(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PageMessage, AnswersAreJsonTextsTheBridgeScriptUnwraps) {
  EXPECT_EQ(answer_text(Json("Hello auth2")), R"({"ok":true,"value":"Hello auth2"})");
  EXPECT_EQ(answer_text(Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(answer_text(err("Command nope not found")), R"({"ok":false,"error":"Command nope not found"})");
  // Invalid UTF-8 from a body never throws; it is replaced.
  EXPECT_EQ(answer_text(err(std::string("bad \xff byte"))), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(EventName, AllowsTheEventNamesInUse) {
  for (const char* good : {"timer-tick", "pac_server_running", "store://change", "deep-link://new-url", "log://log"})
    EXPECT_TRUE(is_valid_event_name(good)) << good;
  for (const char* bad : {"", "a b", "x\");alert(1);(\"", "tick\n"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace tarnwell_lib::host
