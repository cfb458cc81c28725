#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "foundation/support.hpp"
#include "host/autostart_service.hpp"
#include "support.hpp"

namespace tarnwell_lib::host {
namespace {

namespace fs = std::filesystem;
using tarnwell_test::read_file;
using testing::Answer;
using testing::service_call;

// A private HOME and XDG_CONFIG_HOME for one test.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwell-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
  }
  void TearDown() override {
    env_.restore();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Result<Json> call(AutostartService& service, const std::string& op) {
    Answer answer;
    auto c = service_call("autostart", op, Json::object(), answer);
    EXPECT_TRUE(service.handle(c));
    EXPECT_EQ(answer.got.size(), 1u);
    return answer.got.empty() ? Result<Json>(err("no answer")) : answer.got[0];
  }
  fs::path root_;
  tarnwell_test::ScopedEnv env_;
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  AutostartService service(Autostart("com.tarnwell-app.app", "TarnwellApp", "/opt/tarnwell/bin/tarnwell"));
  const fs::path entry = root_ / "config" / "autostart" / "com.tarnwell-app.app.desktop";

  EXPECT_EQ(*call(service, "is_enabled"), Json(false));
  ASSERT_TRUE(call(service, "enable"));
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=TarnwellApp\n"
            "Exec=/opt/tarnwell/bin/tarnwell --flag1 --flag2\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(*call(service, "is_enabled"), Json(true));
  // Enabling again replaces the entry and leaves no temporary file behind.
  ASSERT_TRUE(call(service, "enable"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(call(service, "disable"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(*call(service, "is_enabled"), Json(false));
  EXPECT_TRUE(call(service, "disable")) << "disabling without an entry is not an error";

  Answer other;
  auto c = service_call("autostart", "launch", Json::object(), other);
  EXPECT_FALSE(service.handle(c));
}

TEST_F(AutostartTest, FolderFollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(autostart_dir(), root_ / "config" / "autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(autostart_dir(), root_ / "home" / ".config" / "autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(autostart_dir(), root_ / "home" / ".config" / "autostart");

  Autostart autostart("com.tarnwell-app.app", "TarnwellApp", "/usr/bin/tarnwell");
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(fs::is_regular_file(root_ / "home" / ".config" / "autostart" / "com.tarnwell-app.app.desktop"));
}

TEST_F(AutostartTest, AFailedWriteIsReportedAndKeepsTheOldState) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "autostart") << "not a folder";
  AutostartService service(Autostart("com.tarnwell-app.app", "TarnwellApp", "/usr/bin/tarnwell"));
  auto r = call(service, "enable");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  EXPECT_EQ(*call(service, "is_enabled"), Json(false));
  EXPECT_EQ(read_file(root_ / "config" / "autostart"), "not a folder");
}

TEST(AutostartExec, ArgumentsAreQuotedForTheExecKey) {
  struct Case {
    std::string arg;
    std::string exec;  // as written in the file
  };
  const std::vector<Case> cases = {
      {"/usr/bin/tarnwell", "/usr/bin/tarnwell"},
      {"--flag1", "--flag1"},
      {"/home/a b/tarnwell", "\"/home/a b/tarnwell\""},
      {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/quote\"d", "\"/opt/quote\\\\\"d\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = desktop_exec_arg(c.arg);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.exec);
  }
  EXPECT_FALSE(desktop_exec_arg("/opt/x\nExec=/bin/evil"));
  EXPECT_FALSE(autostart_entry_text("Tarnwell\nExec=/bin/evil", "/usr/bin/tarnwell", kAutostartArgs));
}

}  // namespace
}  // namespace tarnwell_lib::host
