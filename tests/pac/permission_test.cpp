// Camera permission reset through tccutil.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pac/support.hpp"
#include "script/permission.hpp"

namespace {

using namespace tarnwell_test;
using tarnwell_lib::process::StdinMode;
using tarnwell_lib::script::ToolPaths;
namespace permission = tarnwell_lib::script::permission::macos_only;

TEST(CameraPermission, RunsTccutilWithTheBundleIdentifierAndIgnoresTheOutcome) {
  const std::vector<FakeRunner::Answer> outcomes = {
      exited(0, "Successfully reset Camera approval status for com.tarnwell-app.corvane\n"),
      exited(70, "", "tccutil: Failed"),
      signalled(9),
      tarnwell_lib::err("No such file or directory (os error 2)"),
  };
  for (const auto& outcome : outcomes) {
    FakeRunner runner;
    LogCapture logs;
    runner.answer("/usr/bin/tccutil", outcome);
    permission::reset_camera_permission(runner, ToolPaths{});
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].program, "/usr/bin/tccutil");
    EXPECT_EQ(runner.calls[0].args, (std::vector<std::string>{"reset", "Camera", "com.tarnwell-app.corvane"}));
    EXPECT_EQ(runner.calls[0].stdin_mode, StdinMode::Inherit);
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST(CameraPermission, StandInRecordsTheReset) {
  StandInHome home;
  auto& runner = tarnwell_lib::process::system_runner();
  permission::reset_camera_permission(runner, ToolPaths::in_dir(build_dir().string()));
  permission::reset_camera_permission(runner, ToolPaths::in_dir(build_dir().string()));
  std::ifstream in(home.root() / "state" / "tarnwell-standins" / "tccutil.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const Json state = Json::parse(ss.str());
  EXPECT_EQ(state["services"]["Camera"]["com.tarnwell-app.corvane"]["status"], "not determined");
  EXPECT_EQ(state["services"]["Camera"]["com.tarnwell-app.corvane"]["resets"], 2);

  // A missing tool is not an error either.
  permission::reset_camera_permission(runner, ToolPaths::in_dir((home.root() / "missing").string()));
}

TEST(ToolPaths, DefaultsOverrideAndStandInsBesideTheExecutable) {
  StandInHome home;
  const ToolPaths defaults;
  EXPECT_EQ(defaults.networksetup, "networksetup");
  EXPECT_EQ(defaults.defaults, "defaults");
  EXPECT_EQ(defaults.tccutil, "/usr/bin/tccutil");

  // This test program sits in the build folder, beside the stand-ins.
  const auto beside = tarnwell_lib::script::resolve_tool_paths();
  EXPECT_EQ(std::filesystem::path(beside.networksetup), build_dir() / "networksetup");
  EXPECT_EQ(std::filesystem::path(beside.defaults), build_dir() / "defaults");
  EXPECT_EQ(std::filesystem::path(beside.tccutil), build_dir() / "tccutil");

  home.set_env("TARNWELL_TOOL_DIR", "/opt/fake-tools");
  const auto overridden = tarnwell_lib::script::resolve_tool_paths();
  EXPECT_EQ(overridden.networksetup, "/opt/fake-tools/networksetup");
  EXPECT_EQ(overridden.defaults, "/opt/fake-tools/defaults");
  EXPECT_EQ(overridden.tccutil, "/opt/fake-tools/tccutil");
}

}  // namespace
