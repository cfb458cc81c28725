// The blocking commands through the command bridge, with their real bodies: arguments are checked
// before anything runs, answers and events reach the caller.
#include <gtest/gtest.h>

#include "app_context.hpp"
#include "bridge.hpp"
#include "pac/support.hpp"
#include "runtime.hpp"
#include "script/blocking_capabilities.hpp"

namespace {

using namespace tarnwell_test;
using tarnwell_lib::AppContext;
using tarnwell_lib::Call;
using tarnwell_lib::dispatch_command;
using tarnwell_lib::ManualClock;
using tarnwell_lib::script::ToolPaths;
namespace blocking = tarnwell_lib::script::blocking;

class BlockingBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    app.events = tarnwell_lib::make_event_bus();
    app.runtime = tarnwell_lib::make_runtime({.workers = 1, .cpu_workers = 1, .main_executor = loop.executor(),
                                              .timers = clock, .clock = clock});
    app.caps.pac_server = blocking::make_pac_server(pac);
    app.caps.system_proxy = blocking::make_system_proxy(runner, ToolPaths{});
    app.caps.camera_permission = blocking::make_camera_permission(runner, ToolPaths{});
    for (const char* event : {"pac_server_running", "proxy_status_changed"}) {
      app.events->listen(event, [this](const std::string& name, const Json& payload) {
        (void)events.emit(name, payload);
      });
    }
  }

  // Calls a command and returns its answer: "ok:<json>" or "err:<text>".
  std::string call(const std::string& name, const Json& args) {
    std::optional<std::string> answer;
    const bool known = dispatch_command(app, Call{.name = name, .args = args, .bytes_payload = false, .window = "main",
                                                  .answer = [&](tarnwell_lib::Result<Json> r) {
                                                    answer = r ? "ok:" + r->dump() : "err:" + r.error();
                                                  }});
    EXPECT_TRUE(known);
    return answer.value_or("(no answer)");
  }

  StandInHome home;
  FakeRunner runner;
  tarnwell_lib::script::pac::PacServer pac;
  RecordingBus events;  // what native listeners heard
  tarnwell_lib::MainLoopForTests loop;
  std::shared_ptr<ManualClock> clock;
  AppContext app;
};

TEST_F(BlockingBridge, PacServerCommands) {
  EXPECT_EQ(call("start_pac_server", {{"port", 70000}, {"mitmPort", 50000}, {"blockedDomains", Json::array()}}),
            "err:invalid args `port` for command `start_pac_server`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(call("start_pac_server", {{"port", 1}, {"mitmPort", 50000}, {"blockedDomains", {"a.test", 5}}}).rfind(
                "err:invalid args `blockedDomains` for command `start_pac_server`: ", 0),
            0u);
  EXPECT_EQ(call("start_pac_server", {{"port", 1}, {"blockedDomains", Json::array()}}),
            "err:invalid args `mitmPort` for command `start_pac_server`: command start_pac_server missing required key "
            "mitmPort");
  EXPECT_TRUE(events.payloads("pac_server_running").empty());

  const auto port = unused_loopback_port();
  EXPECT_EQ(call("start_pac_server", {{"port", port}, {"mitmPort", 50000}, {"blockedDomains", {"a.test"}}}), "ok:null");
  ASSERT_TRUE(events.wait_for("pac_server_running", 2));
  EXPECT_EQ(call("is_pac_server_running", Json::object()), "ok:true");
  EXPECT_EQ(http_exchange(port, "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n")
                .body,
            tarnwell_lib::script::pac::generate_pac_content({"a.test"}, 50000));
  EXPECT_EQ(call("stop_pac_server", Json::object()), "ok:null");
  EXPECT_EQ(call("is_pac_server_running", Json::object()), "ok:false");
  EXPECT_EQ(events.payloads("pac_server_running"), (std::vector<Json>{true, true, true, false, false}));
}

TEST_F(BlockingBridge, SitesAreMatchedAsBrowsersNameTheirHosts) {
  // The pages take the sites as the user typed them; browsers hand the script the host in
  // lower-case ASCII, without a port and without the trailing dot of a fully qualified name.
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> keys;     // the list the script carries
    std::vector<std::string> proxied;  // hosts sent to the intercepting proxy
    std::vector<std::string> direct;
  };
  const std::vector<Case> cases = {
      {{"Facebook.TEST", "www.Facebook.TEST", "B\u00fccher.Example"},
       {"facebook.test", "www.facebook.test", "xn--bcher-kva.example"},
       {"facebook.test", "www.facebook.test", "m.facebook.test", "xn--bcher-kva.example", "shop.xn--bcher-kva.example"},
       {"example.com"}},
      {{"example.com.", "example.org:8080"},
       {"example.com", "example.org"},
       {"www.example.com", "example.com", "example.org", "www.example.org"},
       {"example.net"}},
  };
  const std::string proxy = "PROXY 127.0.0.1:50000; DIRECT";
  for (const auto& c : cases) {
    const auto port = unused_loopback_port();
    const auto heard = events.payloads("pac_server_running").size();
    EXPECT_EQ(call("start_pac_server", {{"port", port}, {"mitmPort", 50000}, {"blockedDomains", c.entries}}), "ok:null");
    ASSERT_TRUE(events.wait_for("pac_server_running", heard + 2));  // started, then listening
    const std::string script =
        http_exchange(port, "GET /proxy.pac?v=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n")
            .body;
    EXPECT_EQ(script, tarnwell_lib::script::pac::generate_pac_content(c.keys, 50000));
    std::vector<std::string> hosts = c.proxied;
    hosts.insert(hosts.end(), c.direct.begin(), c.direct.end());
    std::vector<std::string> expected(c.proxied.size(), proxy);
    expected.resize(hosts.size(), "DIRECT");
    const EngineRun run = evaluate(script, hosts);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.results, expected) << c.entries.front();
    EXPECT_EQ(call("stop_pac_server", Json::object()), "ok:null");
  }
}

TEST_F(BlockingBridge, SystemProxyCommands) {
  EXPECT_EQ(call("enable_proxy", {{"port", "50001"}}),
            "err:invalid args `port` for command `enable_proxy`: invalid type: string \"50001\", expected u16");
  EXPECT_EQ(call("enable_proxy", {{"port", -1}}),
            "err:invalid args `port` for command `enable_proxy`: invalid value: integer `-1`, expected u16");
  EXPECT_TRUE(runner.calls.empty());

  EXPECT_EQ(call("enable_proxy", {{"port", 50001}}), "ok:null");
  EXPECT_EQ(runner.calls.at(0).args.at(2), "http://127.0.0.1:50001/proxy.pac?v=1700000000");
  runner.answer("networksetup", exited(1, "", "boom\n"));
  EXPECT_EQ(call("disable_proxy", Json::object()), "err:boom\n");
  runner.answer("networksetup", exited(0, "URL: http://127.0.0.1:50001/proxy.pac?v=1\nEnabled: Yes\n"));
  EXPECT_EQ(call("check_proxy_status", Json::object()), "ok:true");
  EXPECT_EQ(events.payloads("proxy_status_changed"), (std::vector<Json>{true, true}));
}

TEST_F(BlockingBridge, CameraPermissionNeedsAnOriginButDoesNotUseIt) {
  EXPECT_EQ(call("reset_camera_permission", Json::object()),
            "err:invalid args `origin` for command `reset_camera_permission`: command reset_camera_permission missing "
            "required key origin");
  EXPECT_EQ(call("reset_camera_permission", {{"origin", 7}}),
            "err:invalid args `origin` for command `reset_camera_permission`: invalid type: integer `7`, expected a "
            "string");
  EXPECT_TRUE(runner.calls.empty());
  runner.answer("/usr/bin/tccutil", tarnwell_lib::err("No such file or directory (os error 2)"));
  for (const char* origin : {"", "app://localhost", "http://evil.example"}) {
    EXPECT_EQ(call("reset_camera_permission", {{"origin", origin}}), "ok:null");
  }
  ASSERT_EQ(runner.calls.size(), 3u);
  for (const auto& c : runner.calls) {
    EXPECT_EQ(c.args, (std::vector<std::string>{"reset", "Camera", "com.tarnwell-app.corvane"}));
  }
}

}  // namespace
