#include "log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "support.hpp"

namespace tarnwell_lib::log {
namespace {

using namespace std::chrono_literals;
using tarnwell_test::read_file;
using tarnwell_test::ScopedEnv;
using tarnwell_test::TempDir;
using tarnwell_test::write_file;

std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 14h + 5min + 9s;
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { configure({}); }

  // Logs to a private folder only (plus a hook collecting every forwarded record).
  void use_folder(const std::filesystem::path& dir,
                  std::function<std::chrono::system_clock::time_point()> now = fixed_time) {
    configure({.log_dir = dir,
               .to_stdout = false,
               .forward = [this](const Record& r) { forwarded.push_back(r); },
               .now = std::move(now)});
  }

  std::filesystem::path log_file() const { return tmp.path() / "logs" / kFileName; }

  TempDir tmp;
  std::vector<Record> forwarded;
};

TEST_F(LogTest, LineHasUtcStampTargetAndLevel) {
  use_folder(tmp.path() / "logs");
  info("tarnwell_lib::script::timer", "Timer started");
  warn("tarnwell_lib", "careful");
  error("tarnwell_lib", "broken");
  EXPECT_EQ(read_file(log_file()),
            "[2026-03-01][14:05:09][tarnwell_lib::script::timer][INFO] Timer started\n"
            "[2026-03-01][14:05:09][tarnwell_lib][WARN] careful\n"
            "[2026-03-01][14:05:09][tarnwell_lib][ERROR] broken\n");
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(forwarded[0].target, "tarnwell_lib::script::timer");
  EXPECT_EQ(forwarded[0].message, "Timer started");
  EXPECT_EQ(forwarded[2].level, Level::Error);
}

// A record made at 23:30 local time carries the UTC date and time, whatever the local zone.
TEST_F(LogTest, StampIsUtcNotLocalTime) {
  struct Case {
    const char* tz;
    const char* expected_stamp;
  };
  const Case cases[] = {
      {"JST-9", "[2026-03-01][14:30:00]"},     // nine hours east of UTC
      {"LINT-14", "[2026-03-01][09:30:00]"},   // fourteen hours east
      {"EST5", "[2026-03-02][04:30:00]"},      // west: the UTC date is already the next day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv env;
    env.set("TZ", c.tz);
    ::tzset();
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 1;
    local.tm_hour = 23;
    local.tm_min = 30;
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
    std::filesystem::remove_all(tmp.path() / "logs");
    use_folder(tmp.path() / "logs", [when] { return when; });
    info("tarnwell_lib", "late");
    EXPECT_EQ(read_file(log_file()), std::string(c.expected_stamp) + "[tarnwell_lib][INFO] late\n");
  }
  ::tzset();
}

// When the file already holds data and the next line would take it past 40,000 bytes, the file
// starts again with that line alone.
TEST_F(LogTest, FileRestartsWhenNextLineWouldPassTheLimit) {
  const std::string line = format_line({Level::Info, "tarnwell_lib", "0123456789", fixed_time()}) + "\n";
  struct Case {
    const char* name;
    std::size_t existing;
    std::string message;
    bool restarted;
  };
  const std::string big(kMaxFileBytes + 500, 'x');
  const Case cases[] = {
      {"39,990 bytes then one more record", 39990, "0123456789", true},
      {"line fits exactly up to the limit", kMaxFileBytes - line.size(), "0123456789", false},
      {"one byte over the limit", kMaxFileBytes - line.size() + 1, "0123456789", true},
      {"empty file, record larger than the limit", 0, big, false},
      {"small file, record larger than the limit", 10, big, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(tmp.path() / "logs");
    const std::string before(c.existing, 'p');
    write_file(log_file(), before);
    use_folder(tmp.path() / "logs");
    info("tarnwell_lib", c.message);
    const std::string expected_line = format_line({Level::Info, "tarnwell_lib", c.message, fixed_time()}) + "\n";
    EXPECT_EQ(read_file(log_file()), c.restarted ? expected_line : before + expected_line);
    std::filesystem::remove_all(tmp.path() / "logs");
  }
}

TEST_F(LogTest, DebugAndTraceAreWrittenNowhere) {
  configure({.log_dir = tmp.path() / "logs",
             .to_stdout = true,
             .forward = [this](const Record& r) { forwarded.push_back(r); },
             .now = fixed_time});
  ::testing::internal::CaptureStdout();
  debug("tarnwell_lib", "hidden");
  write(Level::Trace, "tarnwell_lib", "hidden too");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_TRUE(forwarded.empty());
  EXPECT_EQ(read_file(log_file()), "");
}

TEST_F(LogTest, StdoutGetsTheSameLine) {
  configure({.log_dir = {}, .to_stdout = true, .forward = {}, .now = fixed_time});
  ::testing::internal::CaptureStdout();
  info("tarnwell_lib", "hello");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[2026-03-01][14:05:09][tarnwell_lib][INFO] hello\n");
}

// A log folder under a regular file cannot exist: a Warn says so, and logging goes on elsewhere.
TEST_F(LogTest, UncreatableFolderGivesWarnAndLoggingContinues) {
  write_file(tmp.path() / "plain", "not a folder");
  configure({.log_dir = tmp.path() / "plain" / "logs",
             .to_stdout = true,
             .forward = [this](const Record& r) { forwarded.push_back(r); },
             .now = fixed_time});
  ::testing::internal::CaptureStdout();
  info("tarnwell_lib", "still here");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0].level, Level::Warn);
  EXPECT_THAT(forwarded[0].message, ::testing::HasSubstr("Not a directory (os error 20)"));
  EXPECT_EQ(forwarded[1].message, "still here");
  EXPECT_EQ(out, "[2026-03-01][14:05:09][tarnwell_lib][INFO] still here\n");
}

// The folder is made on first use when it is missing, and again if it disappears later.
TEST_F(LogTest, FolderIsRecreatedWhenRemoved) {
  use_folder(tmp.path() / "logs");
  info("tarnwell_lib", "one");
  std::filesystem::remove_all(tmp.path() / "logs");
  info("tarnwell_lib", "two");
  EXPECT_EQ(read_file(log_file()), "[2026-03-01][14:05:09][tarnwell_lib][INFO] two\n");
  EXPECT_EQ(std::filesystem::status(tmp.path() / "logs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Records from many threads stay whole lines, even across restarts of the file.
TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  std::atomic<int> hooked{0};
  configure({.log_dir = tmp.path() / "logs",
             .to_stdout = false,
             .forward = [&hooked](const Record&) { ++hooked; },
             .now = fixed_time});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) info("tarnwell_lib::worker", "thread " + std::to_string(t) + " record " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const std::string content = read_file(log_file());
  EXPECT_LE(content.size(), kMaxFileBytes);
  std::istringstream lines(content);
  const std::string prefix = "[2026-03-01][14:05:09][tarnwell_lib::worker][INFO] thread ";
  // A whole line: the prefix once, then "<thread> record <n>" and nothing else.
  auto whole = [&prefix](const std::string& line) {
    if (line.rfind(prefix, 0) != 0) return false;
    int t = -1, i = -1;
    char rest = 0;
    return std::sscanf(line.c_str() + prefix.size(), "%d record %d%c", &t, &i, &rest) == 2 && t >= 0 && t < 8 &&
           i >= 0 && i < 300 && line == prefix + std::to_string(t) + " record " + std::to_string(i);
  };
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(whole(line)) << line;
  }
  EXPECT_GT(count, 0);
  EXPECT_EQ(hooked.load(), 8 * 300);
}

TEST_F(LogTest, ThrowingHookOrClockLosesOnlyTheRecord) {
  configure({.log_dir = tmp.path() / "logs",
             .to_stdout = false,
             .forward = [](const Record&) { throw std::runtime_error("hook failed"); },
             .now = fixed_time});
  EXPECT_NO_THROW(info("tarnwell_lib", "kept"));
  EXPECT_EQ(read_file(log_file()), "[2026-03-01][14:05:09][tarnwell_lib][INFO] kept\n");
  configure({.log_dir = tmp.path() / "logs",
             .to_stdout = false,
             .forward = {},
             .now = []() -> std::chrono::system_clock::time_point { throw std::runtime_error("no time"); }});
  EXPECT_NO_THROW(info("tarnwell_lib", "lost"));
}

}  // namespace
}  // namespace tarnwell_lib::log
