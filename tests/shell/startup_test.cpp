// The start-up hook's order and failure rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.hpp"
#include "startup.hpp"
#include "support/log_capture.hpp"

namespace tarnwell_lib {
namespace {

struct Trace {
  std::vector<std::string> steps;
  SetupSteps make(Result<void> menu, Result<void> timer) {
    SetupSteps s;
    s.log_gpu_info = [this] { steps.push_back("gpu"); };
    s.setup_menu = [this, menu] {
      steps.push_back("menu");
      return menu;
    };
    s.set_interval_minutes = [this](std::uint64_t m) { steps.push_back("interval " + std::to_string(m)); };
    s.init_scheduler = [this] { steps.push_back("scheduler"); };
    s.init_timer = [this, timer] {
      steps.push_back("timer");
      return timer;
    };
    return s;
  }
};

TEST(SetupHook, RunsItsStepsInOrder) {
  Trace t;
  auto r = setup_hook(t.make(ok(), ok()));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(t.steps, (std::vector<std::string>{"gpu", "menu", "interval 120", "scheduler", "timer"}));
}

TEST(SetupHook, AFailingMenuStopsStartUpBeforeTheLaterSteps) {
  Trace t;
  auto r = setup_hook(t.make(err("menu item id clash"), ok()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "menu item id clash");
  EXPECT_EQ(t.steps, (std::vector<std::string>{"gpu", "menu"}));
  EXPECT_EQ(setup_failure_text(r.error()), "Failed to setup app: error encountered during setup hook: menu item id clash");
}

TEST(SetupHook, AFailingStartTimeRecordIsLoggedAndStartUpGoesOn) {
  tarnwell_test::LogCapture records;
  Trace t;
  auto r = setup_hook(t.make(ok(), err("No such file or directory (os error 2)")));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(t.steps, (std::vector<std::string>{"gpu", "menu", "interval 120", "scheduler", "timer"}));
  EXPECT_EQ(records.lines(), (std::vector<std::string>{
                                 "ERROR tarnwell_lib Failed to initialize timer: No such file or directory (os error 2)"}));
}

TEST(SetupHook, StepsNotBuiltYetAreSkipped) {
  EXPECT_TRUE(setup_hook(SetupSteps{}).ok());
  EXPECT_EQ(window_failure_text("a window with the label `main` already exists"),
            "Failed to setup app: a window with the label `main` already exists");
}

}  // namespace
}  // namespace tarnwell_lib
