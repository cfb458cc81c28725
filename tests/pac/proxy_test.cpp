// System proxy switching: the exact tool runs, errors and events (with a recording runner), and
// the whole road through the real stand-ins, GNOME's proxy settings included.
#include <gtest/gtest.h>

#include <sstream>

#include "pac/support.hpp"
#include "script/proxy.hpp"

namespace {

using namespace tarnwell_test;
using namespace std::chrono_literals;
using tarnwell_lib::ManualClock;
using tarnwell_lib::process::StdinMode;
using tarnwell_lib::script::ToolPaths;
namespace proxy = tarnwell_lib::script::proxy::macos_only;

constexpr const char* kEvent = "proxy_status_changed";
constexpr const char* kTarget = "tarnwell_lib::script::proxy::macos_only";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1712345678));
const std::string kUrl = "http://127.0.0.1:50001/proxy.pac?v=1712345678";

using Argv = std::vector<std::string>;

std::vector<Argv> argvs(const FakeRunner& runner) {
  std::vector<Argv> out;
  for (const auto& c : runner.calls) {
    Argv a{c.program};
    a.insert(a.end(), c.args.begin(), c.args.end());
    out.push_back(a);
  }
  return out;
}

std::vector<bool> flags(const RecordingBus& bus) {
  std::vector<bool> out;
  for (const auto& p : bus.payloads(kEvent)) out.push_back(p.get<bool>());
  return out;
}

class ProxyCommands : public ::testing::Test {
 protected:
  StandInHome home;
  RecordingBus bus;
  FakeRunner runner;
  ManualClock clock{kNow};
  proxy::Deps deps{bus, runner, ToolPaths{}, clock};
  LogCapture logs;
};

TEST_F(ProxyCommands, EnableRunsTheToolsWithExactArgumentsAndAnnouncesTrue) {
  ASSERT_TRUE(proxy::enable_proxy(deps, 50001));
  EXPECT_EQ(argvs(runner), (std::vector<Argv>{
                               {"networksetup", "-setautoproxyurl", "Wi-Fi", kUrl},
                               {"defaults", "write", "com.google.Chrome", "ProxyMode", "-string", "system"},
                               {"defaults", "write", "com.google.Chrome", "ProxyPacUrl", "-string", kUrl},
                           }));
  for (const auto& c : runner.calls) EXPECT_EQ(c.stdin_mode, StdinMode::Null);
  EXPECT_EQ(flags(bus), (std::vector<bool>{true}));
  EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{"Chrome proxy settings updated to use system proxy"}));
}

TEST_F(ProxyCommands, UrlCarriesThePortAndTheCurrentSecond) {
  EXPECT_EQ(proxy::pac_url(50001, kNow + 999ms), kUrl);
  EXPECT_EQ(proxy::pac_url(0, std::chrono::system_clock::time_point{}), "http://127.0.0.1:0/proxy.pac?v=0");
  ASSERT_TRUE(proxy::enable_proxy(deps, 8080));
  clock.advance(1s);
  ASSERT_TRUE(proxy::enable_proxy(deps, 8080));
  EXPECT_EQ(runner.calls[0].args[2], "http://127.0.0.1:8080/proxy.pac?v=1712345678");
  EXPECT_EQ(runner.calls[3].args[2], "http://127.0.0.1:8080/proxy.pac?v=1712345679");
}

TEST_F(ProxyCommands, WithoutUsableHomeChromeIsLeftAlone) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("/tmp/\xff\xfe")}) {
    FakeRunner fresh;
    RecordingBus fresh_bus;
    proxy::Deps d{fresh_bus, fresh, ToolPaths{}, clock};
    LogCapture fresh_logs;
    home.set_env("HOME", value);
    ASSERT_TRUE(proxy::enable_proxy(d, 50001));
    EXPECT_EQ(argvs(fresh), (std::vector<Argv>{{"networksetup", "-setautoproxyurl", "Wi-Fi", kUrl}}));
    EXPECT_EQ(flags(fresh_bus), (std::vector<bool>{true}));
    EXPECT_TRUE(fresh_logs.messages(kTarget).empty());
  }
}

TEST_F(ProxyCommands, NetworksetupFailuresRejectWithoutTouchingChromeOrAnnouncing) {
  struct Case {
    FakeRunner::Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tarnwell_lib::err("No such file or directory (os error 2)"),
       "Failed to run networksetup: No such file or directory (os error 2)"},
      {exited(1), ""},
      {exited(4, "ignored output", "Foo is not a recognized network service.\n** Error: bad\n"),
       "Foo is not a recognized network service.\n** Error: bad\n"},
      {exited(2, "", "  spaced \xef\xbf\xbd text  "), "  spaced \xef\xbf\xbd text  "},
      {signalled(9, "killed"), "killed"},
  };
  for (const auto& c : cases) {
    for (const bool enable : {true, false}) {
      FakeRunner r;
      RecordingBus b;
      r.answer("networksetup", c.answer);
      proxy::Deps d{b, r, ToolPaths{}, clock};
      const auto result = enable ? proxy::enable_proxy(d, 50001) : proxy::disable_proxy(d);
      SCOPED_TRACE(c.error + (enable ? " (enable)" : " (disable)"));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(r.calls.size(), 1u);  // no defaults run
      EXPECT_TRUE(b.payloads(kEvent).empty());
    }
  }
}

TEST_F(ProxyCommands, DefaultsOutcomeNeverMatters) {
  runner.answer("defaults", tarnwell_lib::err("No such file or directory (os error 2)"));
  runner.answer("defaults", exited(1, "", "Domain (com.google.Chrome) not found."));
  ASSERT_TRUE(proxy::enable_proxy(deps, 50001));
  ASSERT_TRUE(proxy::disable_proxy(deps));
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, false}));
}

TEST_F(ProxyCommands, DisableRunsTheToolsWithExactArgumentsEvenWithoutHome) {
  home.set_env("HOME", std::nullopt);
  ASSERT_TRUE(proxy::disable_proxy(deps));
  EXPECT_EQ(argvs(runner), (std::vector<Argv>{
                               {"networksetup", "-setautoproxystate", "Wi-Fi", "off"},
                               {"defaults", "delete", "com.google.Chrome", "ProxyMode"},
                               {"defaults", "delete", "com.google.Chrome", "ProxyPacUrl"},
                           }));
  EXPECT_EQ(flags(bus), (std::vector<bool>{false}));
  EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{"Chrome proxy settings cleared"}));
}

TEST_F(ProxyCommands, CheckReadsTheToolAndAlwaysAnnounces) {
  struct Case {
    FakeRunner::Answer answer;
    bool expected;
  };
  const std::vector<Case> cases = {
      {exited(0, "URL: http://127.0.0.1:50001/proxy.pac?v=1\nEnabled: Yes\n"), true},
      {exited(0, "Enabled: Yes\nURL: http://127.0.0.1:50001/proxy.pac?v=1\n"), true},
      {exited(0, "URL: http://127.0.0.1:50001/proxy.pac?v=1\nEnabled: No\n"), false},  // set but off
      {exited(0, "URL: http://127.0.0.1:50002/proxy.pac?v=1\nEnabled: Yes\n"), false},  // another port
      {exited(0, "URL: (null)\nEnabled: No\n"), false},
      {exited(0, "URL: http://127.0.0.1:50001/proxy.pac\nenabled: yes\n"), false},  // case-sensitive
      {exited(1, "URL: http://127.0.0.1:50001/proxy.pac\nEnabled: Yes\n"), false},  // failed run
      {signalled(15), false},
      {tarnwell_lib::err("No such file or directory (os error 2)"), false},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    RecordingBus b;
    r.answer("networksetup", c.answer);
    proxy::Deps d{b, r, ToolPaths{}, clock};
    EXPECT_EQ(proxy::check_proxy_status(d), c.expected);
    EXPECT_EQ(argvs(r), (std::vector<Argv>{{"networksetup", "-getautoproxyurl", "Wi-Fi"}}));
    EXPECT_EQ(flags(b), (std::vector<bool>{c.expected}));
  }
}

TEST_F(ProxyCommands, FailedEventDeliveryChangesNoResult) {
  bus.fail_deliveries(true);
  runner.answer("networksetup", exited(0));
  runner.answer("networksetup", exited(0));
  runner.answer("networksetup", exited(0, "URL: http://127.0.0.1:50001/proxy.pac?v=1\nEnabled: Yes\n"));
  EXPECT_TRUE(proxy::enable_proxy(deps, 50001));
  EXPECT_TRUE(proxy::disable_proxy(deps));
  EXPECT_TRUE(proxy::check_proxy_status(deps));
}

// ---- the real stand-ins --------------------------------------------------------------------

std::vector<Json> recorded_calls(const std::filesystem::path& p) {
  std::vector<Json> out;
  std::istringstream lines(read_file(p));
  for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
  return out;
}

class ProxyStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    record = home.root() / "calls.jsonl";
    home.set_env("TARNWELL_STANDIN_RECORD", record.string());
    // A GNOME desktop whose settings live in a file of the private home.
    home.set_env("XDG_CURRENT_DESKTOP", "GNOME");
    home.set_env("GSETTINGS_BACKEND", "keyfile");
  }
  std::string gsettings(const std::string& key) {
    tarnwell_lib::process::Command c;
    c.program = "gsettings";
    c.args = {"get", "org.gnome.system.proxy", key};
    auto out = spawn.run(c);
    return out ? out->stdout_text : "(gsettings did not run)";
  }
  StandInHome home;
  std::filesystem::path record;
  RecordingBus bus;
  tarnwell_lib::process::Runner& spawn = tarnwell_lib::process::system_runner();
  ManualClock clock{kNow};
  proxy::Deps deps{bus, spawn, ToolPaths::in_dir(build_dir().string()), clock};
};

TEST_F(ProxyStandIns, EnableCheckDisableCheck) {
  EXPECT_FALSE(proxy::check_proxy_status(deps));
  ASSERT_TRUE(proxy::enable_proxy(deps, 50001));
  EXPECT_TRUE(proxy::check_proxy_status(deps));
  const std::string prefs = read_file(home.root() / "state" / "tarnwell-standins" / "defaults.json");
  EXPECT_NE(prefs.find("\"ProxyPacUrl\": \"" + kUrl + "\""), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("\"ProxyMode\": \"system\""), std::string::npos) << prefs;

  ASSERT_TRUE(proxy::disable_proxy(deps));
  EXPECT_FALSE(proxy::check_proxy_status(deps));
  EXPECT_EQ(read_file(home.root() / "state" / "tarnwell-standins" / "defaults.json").find("ProxyMode"),
            std::string::npos);
  // Disabling again when nothing is set is fine, although `defaults delete` now fails.
  ASSERT_TRUE(proxy::disable_proxy(deps));
  EXPECT_EQ(flags(bus), (std::vector<bool>{false, true, true, false, false, false}));

  const auto calls = recorded_calls(record);
  const std::vector<Json> expected = {
      {{"tool", "networksetup"}, {"args", {"-getautoproxyurl", "Wi-Fi"}}},
      {{"tool", "networksetup"}, {"args", {"-setautoproxyurl", "Wi-Fi", kUrl}}},
      {{"tool", "defaults"}, {"args", {"write", "com.google.Chrome", "ProxyMode", "-string", "system"}}},
      {{"tool", "defaults"}, {"args", {"write", "com.google.Chrome", "ProxyPacUrl", "-string", kUrl}}},
      {{"tool", "networksetup"}, {"args", {"-getautoproxyurl", "Wi-Fi"}}},
      {{"tool", "networksetup"}, {"args", {"-setautoproxystate", "Wi-Fi", "off"}}},
      {{"tool", "defaults"}, {"args", {"delete", "com.google.Chrome", "ProxyMode"}}},
      {{"tool", "defaults"}, {"args", {"delete", "com.google.Chrome", "ProxyPacUrl"}}},
      {{"tool", "networksetup"}, {"args", {"-getautoproxyurl", "Wi-Fi"}}},
      {{"tool", "networksetup"}, {"args", {"-setautoproxystate", "Wi-Fi", "off"}}},
      {{"tool", "defaults"}, {"args", {"delete", "com.google.Chrome", "ProxyMode"}}},
      {{"tool", "defaults"}, {"args", {"delete", "com.google.Chrome", "ProxyPacUrl"}}},
  };
  EXPECT_EQ(calls, expected);
}

TEST_F(ProxyStandIns, CheckIsFalseWhenTheUrlIsSetButSwitchedOff) {
  ASSERT_TRUE(proxy::enable_proxy(deps, 50001));
  tarnwell_lib::process::Command off;
  off.program = deps.tools.networksetup;
  off.args = {"-setautoproxystate", "Wi-Fi", "off"};
  ASSERT_TRUE(spawn.run(off)->success());
  tarnwell_lib::process::Command get;
  get.program = deps.tools.networksetup;
  get.args = {"-getautoproxyurl", "Wi-Fi"};
  EXPECT_EQ(spawn.run(get)->stdout_text, "URL: " + kUrl + "\nEnabled: No\n");
  EXPECT_FALSE(proxy::check_proxy_status(deps));
}

TEST_F(ProxyStandIns, OtherPortIsEnabledButNotRecognised) {
  ASSERT_TRUE(proxy::enable_proxy(deps, 50002));
  EXPECT_FALSE(proxy::check_proxy_status(deps));
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, false}));
}

TEST_F(ProxyStandIns, MissingToolRejectsWithTheSystemText) {
  proxy::Deps missing{bus, spawn, ToolPaths::in_dir((home.root() / "no-such-dir").string()), clock};
  const auto enabled = proxy::enable_proxy(missing, 50001);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "Failed to run networksetup: No such file or directory (os error 2)");
  const auto disabled = proxy::disable_proxy(missing);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), "Failed to run networksetup: No such file or directory (os error 2)");
  EXPECT_FALSE(proxy::check_proxy_status(missing));
  EXPECT_EQ(flags(bus), (std::vector<bool>{false}));
}

TEST_F(ProxyStandIns, StandInRefusesUnknownServicesWithStderrAndStatus) {
  tarnwell_lib::process::Command c;
  c.program = deps.tools.networksetup;
  c.args = {"-getautoproxyurl", "Bluetooth PAN"};
  auto out = spawn.run(c);
  ASSERT_TRUE(out);
  EXPECT_NE(out->exit_code.value_or(0), 0);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "Bluetooth PAN is not a recognized network service.\n"
                              "** Error: The parameters were not valid.\n");
}

TEST_F(ProxyStandIns, GnomeProxySettingsFollowTheScript) {
  home.set_env("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  home.set_env("GSETTINGS_BACKEND", "keyfile");
  ASSERT_TRUE(proxy::enable_proxy(deps, 50001));
  EXPECT_EQ(gsettings("mode"), "'auto'\n");
  EXPECT_EQ(gsettings("autoconfig-url"), "'" + kUrl + "'\n");
  const std::string keyfile = read_file(home.root() / "config" / "glib-2.0" / "settings" / "keyfile");
  EXPECT_NE(keyfile.find("mode='auto'"), std::string::npos) << keyfile;

  // A new enable a second later changes the address, which makes a running browser fetch again.
  clock.advance(1s);
  ASSERT_TRUE(proxy::enable_proxy(deps, 50001));
  EXPECT_EQ(gsettings("autoconfig-url"), "'http://127.0.0.1:50001/proxy.pac?v=1712345679'\n");

  ASSERT_TRUE(proxy::disable_proxy(deps));
  EXPECT_EQ(gsettings("mode"), "'none'\n");
  EXPECT_FALSE(proxy::check_proxy_status(deps));
}

TEST_F(ProxyStandIns, GnomeSettingsThatDoNotStickAreAFailure) {
  // No session bus: the default backend accepts the change and keeps nothing.
  home.set_env("XDG_CURRENT_DESKTOP", "GNOME");
  home.set_env("GSETTINGS_BACKEND", std::nullopt);
  home.set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  home.set_env("DISPLAY", std::nullopt);
  const auto result = proxy::enable_proxy(deps, 50001);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("reads back"), std::string::npos) << result.error();
  EXPECT_TRUE(bus.payloads(kEvent).empty());
  // Nothing was recorded as switched on.
  EXPECT_FALSE(proxy::check_proxy_status(deps));
}

TEST_F(ProxyStandIns, KdePlasmaProxySettingsFollowTheScript) {
  if (system("command -v kwriteconfig5 >/dev/null && command -v kreadconfig5 >/dev/null") != 0) {
    FAIL() << "kwriteconfig5 is not installed (Debian libkf5config-bin; scripts/setup.sh installs it)";
  }
  home.set_env("XDG_CURRENT_DESKTOP", "KDE");
  home.set_env("KDE_SESSION_VERSION", "5");
  // KDE's settings page tells running programs with a D-Bus signal: a recording dbus-send.
  const auto signals = home.root() / "signals.txt";
  home.put_on_path("dbus-send", "#!/bin/sh\necho \"$*\" >> '" + signals.string() + "'\n");
  const auto kioslaverc = home.root() / "config" / "kioslaverc";

  ASSERT_TRUE(proxy::enable_proxy(deps, 50001));
  EXPECT_EQ(read_file(kioslaverc), "[Proxy Settings]\nProxy Config Script=" + kUrl + "\nProxyType=2\n");
  EXPECT_TRUE(proxy::check_proxy_status(deps));
  EXPECT_EQ(gsettings("mode"), "'none'\n");  // GNOME's settings are not this desktop's

  ASSERT_TRUE(proxy::disable_proxy(deps));
  EXPECT_EQ(read_file(kioslaverc), "[Proxy Settings]\nProxy Config Script=" + kUrl + "\nProxyType=0\n");
  EXPECT_FALSE(proxy::check_proxy_status(deps));
  EXPECT_EQ(read_file(signals),
            std::string("--session --type=signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration string:\n") +
                "--session --type=signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration string:\n");
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, true, false, false}));
}

TEST_F(ProxyStandIns, OtherDesktopsRefuseToSwitchItOnAndReportItOff) {
  for (const std::optional<std::string>& desktop : {std::optional<std::string>("XFCE"), std::optional<std::string>()}) {
    SCOPED_TRACE(desktop.value_or("(unset)"));
    home.set_env("XDG_CURRENT_DESKTOP", desktop);
    const auto enabled = proxy::enable_proxy(deps, 50001);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(),
              "** Error: the system proxy cannot be set on this desktop (" +
                  (desktop ? "XDG_CURRENT_DESKTOP=" + *desktop : std::string("XDG_CURRENT_DESKTOP is not set")) +
                  "): it is supported on GNOME-like desktops and KDE Plasma\n");
    EXPECT_FALSE(proxy::check_proxy_status(deps));
    EXPECT_TRUE(proxy::disable_proxy(deps));  // nothing to undo
  }
  EXPECT_EQ(flags(bus), (std::vector<bool>{false, false, false, false}));

  // Switched on under GNOME, then a session of another desktop: no browser there follows it.
  home.set_env("XDG_CURRENT_DESKTOP", "GNOME");
  ASSERT_TRUE(proxy::enable_proxy(deps, 50001));
  home.set_env("XDG_CURRENT_DESKTOP", "XFCE");
  EXPECT_FALSE(proxy::check_proxy_status(deps));
}

}  // namespace
