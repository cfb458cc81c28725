// Fixture for the presence tests: an app with a ManualClock-driven runtime, the events and log
// records it produced, a private TMPDIR (so a private stop-file folder), the scripted detector and
// kill tools that only write down how they were called.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_context.hpp"
#include "clock.hpp"
#include "events.hpp"
#include "foundation/support.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "script/presence.hpp"

namespace tarnwell_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwell_lib;
namespace presence = tarnwell_lib::script::presence;

// What the app emitted and logged; shared with listeners that may outlive the fixture.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<log::Record> logs;

  // Waits until pred holds (under the lock). The limit only guards against a hang.
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
  std::size_t logs_containing(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : logs) n += r.message.find(text) != std::string::npos;
    return n;
  }
};

inline std::string read_text(const fs::path& p) { return tarnwell_test::read_file(p); }

inline void write_executable(const fs::path& p, const std::string& text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_dir());
    fs::create_directories(dir() / "tools");
    env.set("TMPDIR", tmp_dir().string());
    env.set("HOME", (dir() / "home").string());
    for (const char* name : {"FAKE_DETECTOR_LOG", "FAKE_DETECTOR_STDOUT", "FAKE_DETECTOR_STDERR",
                             "FAKE_DETECTOR_SETPGID", "FAKE_DETECTOR_GRANDCHILD", "FAKE_DETECTOR_EXIT_DIR",
                             "FAKE_DETECTOR_HONOR_STOP", "FAKE_DETECTOR_HANG"}) {
      env.set(name, std::nullopt);
    }
    env.set("FAKE_DETECTOR_LOG", launches_file().string());
    fs::create_directories(exit_dir());
    env.set("FAKE_DETECTOR_EXIT_DIR", exit_dir().string());

    auto cap = capture;
    log::configure({.log_dir = {}, .to_stdout = false, .forward = [cap](const log::Record& r) {
                      {
                        std::lock_guard lock(cap->mu);
                        cap->logs.push_back(r);
                      }
                      cap->cv.notify_all();
                    }, .now = {}});
    app.events = make_event_bus();
    for (const char* name : {"presence-score", "presence-error"}) {
      app.events->listen(name, [cap](const std::string& event, const Json& payload) {
        {
          std::lock_guard lock(cap->mu);
          cap->events.emplace_back(event, payload);
        }
        cap->cv.notify_all();
      });
    }
    app.runtime = make_runtime(RuntimeOptions{.workers = 2, .cpu_workers = 1, .main_executor = main_loop.executor(),
                                              .timers = clock, .clock = clock});

    // kill and pkill stand-ins: write down their name and arguments, fail with a message.
    for (const char* tool : {"kill", "pkill"}) {
      write_executable(dir() / "tools" / tool,
                       std::string("#!/bin/sh\necho \"") + tool + " $*\" >> '" + commands_file().string() +
                           "'\necho 'no such process' >&2\nexit 1\n");
    }
  }

  void TearDown() override {
    // Every scripted detector still waiting may end now.
    for (int i = 0; i < 10; ++i) write_file(exit_dir() / ("exit-" + std::to_string(i)), "");
    log::configure({.log_dir = {}, .to_stdout = false, .forward = {}, .now = {}});
  }

  const fs::path& dir() { return tmp.path(); }
  fs::path tmp_dir() { return dir() / "tmp"; }
  fs::path exit_dir() { return dir() / "exits"; }
  fs::path launches_file() { return dir() / "launches"; }
  fs::path commands_file() { return dir() / "commands"; }

  presence::Options options(fs::path detector = TARNWELL_FAKE_DETECTOR) {
    presence::Options o;
    o.detector_path = [detector]() -> Result<fs::path> { return detector; };
    o.kill_program = (dir() / "tools" / "kill").string();
    o.pkill_program = (dir() / "tools" / "pkill").string();
    return o;
  }

  std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::string text = read_text(p), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return out;
  }

  std::optional<std::uint32_t> child_id() {
    std::lock_guard lock(app.presence_state->mutex);
    return app.presence_state->child_id;
  }

  // Lets the scripted detector started with this argument end by itself.
  void let_exit(const std::string& arg) { write_file(exit_dir() / ("exit-" + arg), ""); }

  // Waits until `count` detector outputs have ended (the reader has finished with them).
  bool wait_readers_ended(std::size_t count) {
    return capture->wait([&] { return capture->logs_containing("stdout loop ended") >= count; });
  }
  // Polls until pred holds; the limit only guards against a hang.
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_launched(std::size_t count) {
    return eventually([&] { return lines_of(launches_file()).size() >= count; });
  }
  bool wait_not_running() { return eventually([&] { return !child_id(); }); }
  // The scripted detector started with this argument has been reaped: its reader is done. The
  // detector writes its pid file once it runs, which may be after start() has returned.
  bool wait_reaped(const std::string& arg) {
    std::string pid;
    return eventually([&] { return !(pid = read_text(exit_dir() / ("pid-" + arg))).empty(); }) &&
           eventually([&] { return !fs::exists("/proc/" + pid); });
  }

  // Runs a stop request on a thread of its own; the test moves the clock through its pause.
  std::future<Result<std::string>> stop_async(std::shared_ptr<PresenceDetector> detector) {
    return std::async(std::launch::async, [this, detector] { return detector->stop(app); });
  }
  // Waits until the stop request sits in its pause (its timer is the only one pending).
  bool wait_paused() {
    for (int i = 0; i < 4000; ++i) {
      if (clock->pending() == 1) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir tmp;
  ScopedEnv env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MainLoopForTests main_loop;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  AppContext app;
};

}  // namespace tarnwell_test
