// Starting, querying and stopping the detector; the stop file; launch failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "presence_support.hpp"
#include "script/presence_stop_file.hpp"

namespace tarnwell_test {
namespace {

namespace stop_file = tarnwell_lib::script::presence::stop_file;

class PresenceCommands : public PresenceTest {
 protected:
  // A page call through the bridge; waits for its answer.
  Result<Json> call(const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto answered = answer->get_future();
    const bool found = dispatch_command(app, Call{.name = name, .args = std::move(args), .bytes_payload = false,
                                                  .window = "main",
                                                  .answer = [answer](Result<Json> r) { answer->set_value(std::move(r)); }});
    EXPECT_TRUE(found);
    main_loop.run_pending();
    return answered.get();
  }
};

TEST_F(PresenceCommands, CameraIndexIsTheOnlyArgumentAndDefaultsToZero) {
  app.caps.presence = presence::make_presence_detector(options());
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "0"}, {{{"cameraIndex", nullptr}}, "0"}, {{{"cameraIndex", "2"}}, "2"}};
  std::size_t n = 0;
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args.dump());
    auto r = call("start_presence_detector", args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(call("is_presence_detector_running", Json::object()).value(), Json(true));
    ASSERT_TRUE(wait_launched(++n));
    EXPECT_EQ(lines_of(launches_file()).back(), expected);
    let_exit(expected);
    ASSERT_TRUE(wait_not_running());
    EXPECT_EQ(call("is_presence_detector_running", Json::object()).value(), Json(false));
    fs::remove(exit_dir() / ("exit-" + expected));
  }
}

TEST_F(PresenceCommands, SecondStartWhileRunningLaunchesNothingAndKeepsTheStopFile) {
  auto detector = presence::make_presence_detector(options());
  ASSERT_TRUE(detector->start(app, "1").ok());
  const auto first = child_id();
  ASSERT_TRUE(first);
  presence::create_stop_signal();  // e.g. a stop request in its pause

  const auto second = detector->start(app, "3");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Presence detector already running");
  EXPECT_TRUE(fs::exists(presence::stop_file_path()));
  EXPECT_EQ(child_id(), first);
  ASSERT_TRUE(wait_launched(1));
  EXPECT_EQ(lines_of(launches_file()), std::vector<std::string>{"1"});
}

TEST_F(PresenceCommands, OverlappingStartsLaunchOneDetector) {
  std::promise<void> entered, go;
  auto go_signal = go.get_future().share();
  auto opts = options();
  opts.detector_path = [&entered, go_signal]() -> Result<fs::path> {
    entered.set_value();
    go_signal.wait();  // the first start sits between its check and its launch
    return fs::path(TARNWELL_FAKE_DETECTOR);
  };
  auto detector = presence::make_presence_detector(opts);
  auto first = std::async(std::launch::async, [&] { return detector->start(app, "1"); });
  entered.get_future().wait();

  const auto second = detector->start(app, "2");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Presence detector already running");
  EXPECT_FALSE(detector->is_running(app));  // nothing recorded until the launch succeeded

  go.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(detector->is_running(app));
  ASSERT_TRUE(wait_launched(1));
  EXPECT_EQ(lines_of(launches_file()), std::vector<std::string>{"1"});
}

TEST_F(PresenceCommands, LaunchFailuresAnswerTheirCauseAndLeaveNothingRecorded) {
  write_file(dir() / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::function<Result<fs::path>()> resolve;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no program folder", []() -> Result<fs::path> { return err("Not a directory (os error 20)"); },
       "Failed to create sidecar: Not a directory (os error 20)"},
      {"missing", [&]() -> Result<fs::path> { return dir() / "missing" / "presence_detector"; },
       "Failed to spawn sidecar: No such file or directory (os error 2)"},
      {"not executable", [&]() -> Result<fs::path> { return dir() / "not-executable"; },
       "Failed to spawn sidecar: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options();
    opts.detector_path = c.resolve;
    auto detector = presence::make_presence_detector(opts);
    presence::create_stop_signal();  // left behind by an earlier stop
    const auto r = detector->start(app, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(detector->is_running(app));
    EXPECT_FALSE(fs::exists(presence::stop_file_path()));  // removed before the launch
  }
  // A failed launch leaves the way open for the next one.
  auto detector = presence::make_presence_detector(options());
  auto opts = options();
  opts.detector_path = []() -> Result<fs::path> { return err("boom"); };
  auto failing = presence::make_presence_detector(opts);
  ASSERT_FALSE(failing->start(app, "1").ok());
  EXPECT_TRUE(detector->start(app, "1").ok());
}

TEST_F(PresenceCommands, DetectorThatEndsByItselfIsForgottenAndCanBeStartedAgain) {
  auto detector = presence::make_presence_detector(options());
  ASSERT_TRUE(detector->start(app, "1").ok());
  let_exit("1");
  ASSERT_TRUE(wait_not_running());
  fs::remove(exit_dir() / "exit-1");

  ASSERT_TRUE(detector->start(app, "1").ok());
  EXPECT_TRUE(detector->is_running(app));
  ASSERT_TRUE(wait_launched(2));
}

// The stand-in detector of this build, on a camera that does not exist.
TEST_F(PresenceCommands, StandInDetectorReportsAMissingCameraAsAnErrorEvent) {
  if (fs::exists("/dev/video97")) GTEST_SKIP() << "/dev/video97 exists here";
  auto detector = presence::make_presence_detector(options(TARNWELL_STAND_IN_DETECTOR));
  ASSERT_TRUE(detector->start(app, "97").ok());
  ASSERT_TRUE(wait_readers_ended(1));
  ASSERT_TRUE(wait_not_running());
  std::lock_guard lock(capture->mu);
  ASSERT_EQ(capture->events.size(), 1u);
  EXPECT_EQ(capture->events[0].first, "presence-error");
  EXPECT_EQ(capture->events[0].second,
            Json(R"({"error":"cannot open camera /dev/video97: No such file or directory"})"));
}

// ---- stopping ----

TEST_F(PresenceCommands, StopWithoutDetectorRunsNoCommandAndLeavesNoStopFile) {
  auto detector = presence::make_presence_detector(options());
  auto stopping = stop_async(detector);
  ASSERT_TRUE(wait_paused());
  // The stop file is the only signal, for the length of the pause.
  EXPECT_TRUE(fs::exists(presence::stop_file_path()));
  EXPECT_TRUE(stop_file::requested());
  clock->advance(399ms);
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  const auto r = stopping.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "No tracked presence detector — stop signal created for cooperative exit");
  EXPECT_FALSE(fs::exists(presence::stop_file_path()));
  EXPECT_FALSE(fs::exists(commands_file()));
}

TEST_F(PresenceCommands, StopRunsTheThreeKillsInOrderThenPausesBeforeAnswering) {
  const fs::path detector_path = dir() / "app dir (1)" / "presence_detector";
  struct Case {
    const char* name;
    bool tools_exist;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"tools that fail", true,
       {"Process group kill (-4242) status: exit status: 1 stderr: no such process",
        "kill -9 4242 failed: no such process", "pkill fallback: no matching processes (or already dead)"}},
      {"tools that cannot run", false,
       {"Process group kill command failed: No such file or directory (os error 2)",
        "Failed to execute kill command: No such file or directory (os error 2)",
        "pkill fallback failed to execute: No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options(detector_path);
    if (!c.tools_exist) {
      opts.kill_program = (dir() / "none" / "kill").string();
      opts.pkill_program = (dir() / "none" / "pkill").string();
    }
    auto detector = presence::make_presence_detector(opts);
    {
      std::lock_guard lock(app.presence_state->mutex);
      app.presence_state->child_id = 4242;  // recorded; no such process is ever signalled here
    }
    fs::remove(commands_file());
    const std::size_t logs_before = [&] {
      std::lock_guard lock(capture->mu);
      return capture->logs.size();
    }();

    auto stopping = stop_async(detector);
    ASSERT_TRUE(wait_paused());
    EXPECT_FALSE(detector->is_running(app));
    EXPECT_TRUE(fs::exists(presence::stop_file_path()));
    if (c.tools_exist) {
      EXPECT_EQ(lines_of(commands_file()),
                (std::vector<std::string>{"kill -9 -- -4242", "kill -9 4242",
                                          "pkill -9 -u " + std::to_string(::geteuid()) + " -f ^" +
                                              (dir() / "app dir \\(1\\)" / "presence_detector").string() + "( |$)"}));
    }
    {
      // The three outcomes are logged in order, before the pause.
      std::lock_guard lock(capture->mu);
      std::size_t next = 0;
      for (std::size_t k = logs_before; k < capture->logs.size() && next < c.logged.size(); ++k) {
        if (capture->logs[k].message == c.logged[next]) ++next;
      }
      EXPECT_EQ(next, c.logged.size());
    }
    clock->advance(399ms);
    EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
    clock->advance(1ms);
    const auto r = stopping.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "Stopped presence detector (PID: 4242) — used process-group kill, individual kill, and pkill fallback");
    EXPECT_FALSE(fs::exists(presence::stop_file_path()));
  }
}

// A detector that exits when it sees the stop file: its pid must stay unreaped (so it cannot be
// reused by another process) until the stop request has run its commands.
TEST_F(PresenceCommands, StoppedDetectorIsNotReapedWhileTheKillsRun) {
  env.set("FAKE_DETECTOR_HONOR_STOP", "1");
  // pkill stand-in: waits until the detector has exited, then tells whether its pid is still held.
  write_executable(dir() / "tools" / "pkill",
                   "#!/bin/sh\npid=$(cat '" + (exit_dir() / "pid-1").string() +
                       "')\ni=0\nwhile [ $i -lt 2000 ]; do\n"
                       "  st=$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null | cut -c1)\n"
                       "  if [ \"$st\" = Z ]; then echo held >> '" + commands_file().string() + "'; exit 1; fi\n"
                       "  if [ -z \"$st\" ]; then echo reaped >> '" + commands_file().string() + "'; exit 1; fi\n"
                       "  sleep 0.01; i=$((i+1))\ndone\necho undecided >> '" + commands_file().string() + "'\n");
  auto detector = presence::make_presence_detector(options());
  ASSERT_TRUE(detector->start(app, "1").ok());
  ASSERT_TRUE(wait_launched(1));
  auto stopping = stop_async(detector);
  ASSERT_TRUE(wait_paused());
  EXPECT_EQ(lines_of(commands_file()), (std::vector<std::string>{"kill -9 -- -" + read_text(exit_dir() / "pid-1"),
                                                                 "kill -9 " + read_text(exit_dir() / "pid-1"), "held"}));
  clock->advance(400ms);
  EXPECT_TRUE(stopping.get().ok());
  ASSERT_TRUE(wait_readers_ended(1));
}

// The output of an older detector ends after a newer one was recorded: the record keeps the newer.
TEST_F(PresenceCommands, OlderDetectorEndingLeavesTheNewerRecorded) {
  auto detector = presence::make_presence_detector(options());
  ASSERT_TRUE(detector->start(app, "1").ok());
  auto stopping = stop_async(detector);  // the stand-in kill tools leave the detector running
  ASSERT_TRUE(wait_paused());
  clock->advance(400ms);
  ASSERT_TRUE(stopping.get().ok());

  ASSERT_TRUE(detector->start(app, "2").ok());
  const auto newer = child_id();
  ASSERT_TRUE(newer);
  let_exit("1");
  ASSERT_TRUE(wait_reaped("1"));
  EXPECT_EQ(child_id(), newer);
  EXPECT_TRUE(detector->is_running(app));

  let_exit("2");
  ASSERT_TRUE(wait_not_running());
}

// ---- the stop file's folder ----

TEST_F(PresenceCommands, StopFileLivesOnlyInAPrivateFolderOfOurOwn) {
  const fs::path folder = stop_file::folder_path();
  EXPECT_EQ(folder, tmp_dir() / ("tarnwell-" + std::to_string(::geteuid())));
  const fs::path elsewhere = dir() / "elsewhere";
  fs::create_directories(elsewhere);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool written;
  };
  const std::vector<Case> cases = {
      {"missing folder is made 0700", [] {}, true},
      {"our folder open to others is closed up", [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0777); },
       true},
      {"symlink planted in its place", [&] { fs::create_directory_symlink(elsewhere, folder); }, false},
      {"folder of another user", [&] {
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    c.prepare();
    presence::create_stop_signal();
    EXPECT_EQ(stop_file::requested(), c.written);
    EXPECT_FALSE(fs::exists(elsewhere / stop_file::kFileName));
    if (c.written) {
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      presence::remove_stop_signal();
      EXPECT_FALSE(stop_file::requested());
    }
  }
  // A stop file planted by another user in a folder of theirs asks nothing of our detector.
  fs::remove_all(folder);
  fs::create_directory(folder);
  write_file(folder / stop_file::kFileName, "");
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(stop_file::requested());
}

}  // namespace
}  // namespace tarnwell_test
