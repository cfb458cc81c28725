// Stopping with the real /bin/kill and /usr/bin/pkill. These send SIGKILL, so they run only as
// pid 1 of a PID namespace with its own /proc (see link.cmake):
//   unshare --pid --fork --mount-proc build/tests_presence --gtest_filter='PresenceKill.*'
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "presence_support.hpp"
#include "process.hpp"

namespace tarnwell_test {
namespace {

// 'R', 'S', 'Z', ... from /proc/<pid>/stat; 'X' when the process is gone.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 'X';
  return text[paren + 2];
}
bool dead(pid_t pid) { return proc_state(pid) == 'Z' || proc_state(pid) == 'X'; }

class PresenceKill : public PresenceTest {
 protected:
  void SetUp() override {
    if (::getpid() != 1) GTEST_SKIP() << "needs its own PID namespace: unshare --pid --fork --mount-proc";
    PresenceTest::SetUp();
  }

  // A process of ours that keeps running; the test ends them (we are the namespace's init).
  pid_t keep_running(const std::string& program, std::vector<std::string> args,
                     std::map<std::string, std::string> env = {}) {
    process::Command c;
    c.program = program;
    c.args = std::move(args);
    c.env = std::move(env);
    auto child = process::spawn(c);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    if (!child.ok()) return -1;
    const pid_t pid = child->pid();
    spawned_.push_back(std::move(*child));
    return pid;
  }

  void TearDown() override {
    for (const auto& s : spawned_) ::kill(s.pid(), SIGKILL);
    spawned_.clear();
    PresenceTest::TearDown();
  }

  std::vector<process::Spawned> spawned_;
};

TEST_F(PresenceKill, StopEndsTheDetectorItsGroupAndOurStrayCopiesButNoOneElses) {
  // The detector in a folder that another user may enter, so that user can run it too.
  const fs::path app_dir = dir() / "app";
  fs::create_directories(app_dir);
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(app_dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path detector_path = app_dir / "presence_detector";
  fs::copy_file(TARNWELL_FAKE_DETECTOR, detector_path);

  write_file(dir() / "stdout", "{\"score\":61,\"present\":true}\n");
  env.set("FAKE_DETECTOR_STDOUT", (dir() / "stdout").string());
  env.set("FAKE_DETECTOR_SETPGID", "1");
  env.set("FAKE_DETECTOR_GRANDCHILD", (dir() / "grandchild").string());

  auto opts = options(detector_path);
  opts.kill_program = "/bin/kill";
  opts.pkill_program = "/usr/bin/pkill";
  auto detector = presence::make_presence_detector(opts);
  // A detector id of several digits that does not begin with 1: the real /bin/kill must signal
  // that very group (a misread "-9 -2x" signals group 2, and the grandchild would live on).
  while (keep_running("/bin/true", {}) < 20) {
  }
  ASSERT_TRUE(detector->start(app, "1").ok());
  const auto pid = static_cast<pid_t>(*child_id());
  ASSERT_GE(pid, 20);
  ASSERT_TRUE(capture->wait([&] { return capture->events.size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !read_text(dir() / "grandchild").empty(); }));
  const pid_t grandchild = std::stoi(read_text(dir() / "grandchild"));

  const std::map<std::string, std::string> quiet = {
      {"FAKE_DETECTOR_LOG", ""},     {"FAKE_DETECTOR_STDOUT", ""},     {"FAKE_DETECTOR_SETPGID", ""},
      {"FAKE_DETECTOR_GRANDCHILD", ""}, {"FAKE_DETECTOR_EXIT_DIR", ""}, {"FAKE_DETECTOR_HANG", "1"}};
  // Our own stray copy of the detector (not in its group): pkill must end it.
  const pid_t stray = keep_running(detector_path.string(), {"7"}, quiet);
  // Only mentions the name: a bare "pkill -f presence_detector" would have ended it.
  const pid_t mentions = keep_running("/bin/sh", {"-c", "sleep 60; true", "presence_detector"});
  // Another user running the very same program.
  const pid_t other_user = keep_running(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", detector_path.string(), "8"}, quiet);
  ASSERT_TRUE(eventually([&] { return proc_state(other_user) != 'X'; }));
  // setpriv has become the detector by now (its command line starts with the program's path).
  ASSERT_TRUE(eventually([&] {
    std::ifstream in("/proc/" + std::to_string(other_user) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmd.starts_with(detector_path.string());
  }));

  auto stopping = stop_async(detector);
  ASSERT_TRUE(wait_paused());
  clock->advance(400ms);
  const auto r = stopping.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Stopped presence detector (PID: " + std::to_string(pid) +
                    ") — used process-group kill, individual kill, and pkill fallback");

  EXPECT_TRUE(eventually([&] { return dead(pid); }));
  EXPECT_TRUE(eventually([&] { return dead(grandchild); }));  // reached only by the group kill
  EXPECT_TRUE(eventually([&] { return dead(stray); }));       // reached only by pkill
  EXPECT_FALSE(dead(mentions));
  EXPECT_FALSE(dead(other_user));
  // With the group gone, the detector's output ends and its reader finishes.
  EXPECT_TRUE(wait_readers_ended(1));
  EXPECT_EQ(capture->logs_containing("pkill fallback matched and signaled processes"), 1u);

  // And a new detector can be started afterwards.
  env.set("FAKE_DETECTOR_GRANDCHILD", std::nullopt);
  ASSERT_TRUE(detector->start(app, "2").ok());
  EXPECT_TRUE(detector->is_running(app));
  let_exit("2");
  EXPECT_TRUE(wait_not_running());
}

}  // namespace
}  // namespace tarnwell_test
