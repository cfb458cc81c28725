#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "foundation/support.hpp"
#include "host/opener_service.hpp"
#include "support.hpp"

namespace tarnwell_lib::host {
namespace {

using testing::Answer;
using testing::RecordingRunner;
using testing::service_call;

OpenerService inline_opener(RecordingRunner& runner) {
  return OpenerService(runner, [](std::function<void()> task) { task(); });
}

TEST(Opener, OpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://example.org/help?q=1", true},
      {"http://example.org", true},
      {"HTTPS://example.org", true},
      {"mailto:support@example.org?subject=Hi", true},
      {"tel:+441234567", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"app://localhost/lobby", false},
      {"ftp://example.org", false},
      {"/usr/bin/xterm", false},
      {"--help", false},
      {"example.org", false},
      {"https:", false},
      {"", false},
      {std::string("https://example.org/\0x", 21), false},
      {"https://example.org/\nsecond-line", false},
      {"https://example.org/" + std::string(40000, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("url: " + c.url.substr(0, 60));
    RecordingRunner runner;
    OpenerService opener = inline_opener(runner);
    Answer answer;
    auto call = service_call("opener", "open_url", Json{{"url", c.url}}, answer);
    ASSERT_TRUE(opener.handle(call));
    ASSERT_EQ(answer.got.size(), 1u);
    if (c.opened) {
      ASSERT_TRUE(answer.got[0]) << answer.got[0].error();
      EXPECT_EQ(*answer.got[0], Json(nullptr));
      // One argument vector: the program and the address, nothing through a shell.
      ASSERT_EQ(runner.calls.size(), 1u);
      EXPECT_EQ(runner.calls[0].program, "xdg-open");
      EXPECT_EQ(runner.calls[0].args, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(answer.got[0]);
      EXPECT_NE(answer.got[0].error().find("refused to open"), std::string::npos) << answer.got[0].error();
      EXPECT_TRUE(runner.calls.empty()) << "nothing runs for a refused address";
    }
  }
}

TEST(Opener, ReportsWhenTheDesktopCannotOpenTheAddress) {
  RecordingRunner runner;
  runner.output = process::Output{.exit_code = 4, .signal = {}, .stdout_text = {}, .stderr_text = "no method available"};
  Answer failed;
  OpenerService opener = inline_opener(runner);
  auto call = service_call("opener", "open_url", Json{{"url", "https://example.org"}}, failed);
  opener.handle(call);
  ASSERT_EQ(failed.got.size(), 1u);
  ASSERT_FALSE(failed.got[0]);
  EXPECT_EQ(failed.got[0].error(), "xdg-open failed with exit code 4: no method available");

  RecordingRunner missing;
  missing.start_error = "No such file or directory (os error 2)";
  Answer not_started;
  OpenerService opener2 = inline_opener(missing);
  auto call2 = service_call("opener", "open_url", Json{{"url", "mailto:a@example.org"}}, not_started);
  opener2.handle(call2);
  ASSERT_EQ(not_started.got.size(), 1u);
  ASSERT_FALSE(not_started.got[0]);
  EXPECT_EQ(not_started.got[0].error(), "could not start xdg-open: No such file or directory (os error 2)");
}

TEST(Opener, ArgumentsAndOperations) {
  RecordingRunner runner;
  OpenerService opener = inline_opener(runner);
  Answer wrong_type;
  auto call = service_call("opener", "open_url", Json{{"url", 5}}, wrong_type);
  opener.handle(call);
  ASSERT_EQ(wrong_type.got.size(), 1u);
  ASSERT_FALSE(wrong_type.got[0]);
  EXPECT_NE(wrong_type.got[0].error().find("invalid args `url` for command `plugin:opener|open_url`"), std::string::npos)
      << wrong_type.got[0].error();

  Answer other;
  auto call2 = service_call("opener", "open_path", Json{{"path", "/etc/passwd"}}, other);
  EXPECT_FALSE(opener.handle(call2)) << "only open_url is served";
  EXPECT_TRUE(other.got.empty());
  EXPECT_TRUE(runner.calls.empty());
}


// The desktop's opener, as xdg-open does when no browser runs yet, starts the browser itself and
// leaves it running with its own output. The answer comes once the opener has exited: the browser
// here waits, holding that output, until the test has seen the answer.
TEST(Opener, AnswersOnceTheOpenerExitsWhileTheBrowserItStartedRuns) {
  const tarnwell_test::TempDir temp;
  tarnwell_test::ScopedEnv env;
  const std::filesystem::path& dir = temp.path();
  const std::filesystem::path quit = dir / "quit";
  ASSERT_EQ(::mkfifo(quit.c_str(), 0600), 0);
  tarnwell_test::put_on_path(
      env, dir, "xdg-open",
      "#!/bin/sh\n"
      "echo \"opening $1\"\n"
      "sh -c 'echo $$ > \"$0/browser.pid\"; echo browser running >&2; read line < \"$0/quit\"' \"$BROWSER_DIR\" &\n"
      "while [ ! -s \"$BROWSER_DIR/browser.pid\" ]; do sleep 0.01; done\n"
      "exit 0\n");
  env.set("BROWSER_DIR", dir.string());
  // Lets the browser end, so nothing is left behind whatever the outcome.
  auto close_browser = [&quit] {
    int fd = ::open(quit.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
  };

  Answer answer;
  OpenerService opener(process::system_runner(), [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  std::promise<void> answered;
  auto call = service_call("opener", "open_url", Json{{"url", "https://example.org/slack"}}, answer);
  call.answer = [&answer, &answered](Result<Json> r) {
    answer.got.push_back(std::move(r));
    answered.set_value();
  };
  ASSERT_TRUE(opener.handle(call));
  // A guard against a hang, not a time check: the browser only ends when closed below.
  auto future = answered.get_future();
  const bool in_time = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  pid_t browser = 0;
  {
    std::ifstream pid_file(dir / "browser.pid");
    pid_file >> browser;
  }
  const bool browser_running = browser > 0 && ::kill(browser, 0) == 0;
  close_browser();
  if (!in_time) future.wait();
  env.restore();

  EXPECT_TRUE(in_time) << "the answer waited for the browser to end";
  EXPECT_TRUE(browser_running) << "the answer came before the browser ended";
  ASSERT_EQ(answer.got.size(), 1u);
  EXPECT_TRUE(answer.got[0]) << answer.got[0].error();
}

}  // namespace
}  // namespace tarnwell_lib::host
