#include "paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"

namespace tarnwell_lib::paths {
namespace {

namespace fs = std::filesystem;
using tarnwell_test::ScopedEnv;
using tarnwell_test::TempDir;

TEST(Paths, HomeAndXdgVariablesDecideTheFolders) {
  struct Case {
    const char* name;
    std::optional<std::string> data_home;
    std::optional<std::string> state_home;
    fs::path data;
    fs::path logs;
    std::optional<std::string> config_home = std::nullopt;
    std::optional<std::string> cache_home = std::nullopt;
    fs::path config = "/home/tester/.config/com.tarnwell-app.app";
    fs::path cache = "/home/tester/.cache/com.tarnwell-app.app";
  };
  const Case cases[] = {
      {"defaults under HOME", std::nullopt, std::nullopt, "/home/tester/.local/share/com.tarnwell-app.app",
       "/home/tester/.local/state/com.tarnwell-app.app/logs"},
      {"empty XDG values", "", "", "/home/tester/.local/share/com.tarnwell-app.app",
       "/home/tester/.local/state/com.tarnwell-app.app/logs", "", ""},
      {"XDG overrides", "/xdg/data", "/xdg/state", "/xdg/data/com.tarnwell-app.app",
       "/xdg/state/com.tarnwell-app.app/logs", "/xdg/config", "/xdg/cache", "/xdg/config/com.tarnwell-app.app",
       "/xdg/cache/com.tarnwell-app.app"},
      {"relative XDG values are ignored", "rel/data", "rel/state", "/home/tester/.local/share/com.tarnwell-app.app",
       "/home/tester/.local/state/com.tarnwell-app.app/logs", "rel/config", "rel/cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("HOME", "/home/tester");
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_STATE_HOME", c.state_home);
    env.set("XDG_CONFIG_HOME", c.config_home);
    env.set("XDG_CACHE_HOME", c.cache_home);
    EXPECT_EQ(home_dir(), fs::path("/home/tester"));
    EXPECT_EQ(app_data_dir(), c.data);
    EXPECT_EQ(app_local_data_dir(), c.data);
    EXPECT_EQ(log_dir(), c.logs);
    EXPECT_EQ(app_config_dir(), c.config);
    EXPECT_EQ(app_cache_dir(), c.cache);
  }
}

TEST(Paths, TempAndResourceFolders) {
  ScopedEnv env;
  env.set("TMPDIR", "/somewhere/tmp");
  EXPECT_EQ(temp_dir(), fs::path("/somewhere/tmp"));
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));

  env.set("TARNWELL_RESOURCE_DIR", "/opt/res");
  EXPECT_EQ(resource_dir(), fs::path("/opt/res"));
  env.set("TARNWELL_RESOURCE_DIR", std::nullopt);
  // The test program lives in the build folder, with no installed share folder beside it.
  EXPECT_EQ(resource_dir(), fs::path(TARNWELL_SOURCE_DIR) / "resources");
}

TEST(Paths, ExecutableFolder) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_EQ(exe->filename(), "tests_foundation");
  auto dir = executable_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, exe->parent_path());
}

TEST(Paths, EnsureDirMakesPrivateFolders) {
  TempDir tmp;
  const fs::path nested = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir(nested).ok());
  for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b", nested}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  EXPECT_TRUE(ensure_dir(nested).ok());  // already there

  tarnwell_test::write_file(tmp.path() / "file", "x");
  struct Case {
    fs::path dir;
    const char* error;
  };
  const Case cases[] = {
      {tmp.path() / "file", "Not a directory (os error 20)"},
      {tmp.path() / "file" / "below", "Not a directory (os error 20)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = ensure_dir(c.dir);
    ASSERT_FALSE(r.ok()) << c.dir;
    EXPECT_EQ(r.error(), c.error) << c.dir;
  }
}

TEST(Paths, EnsurePrivateDirAlsoClosesUpAnOpenFolderOfOurs) {
  TempDir tmp;
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::path open_dir = tmp.path() / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path below = tmp.path() / "open" / "below";
  ASSERT_TRUE(ensure_dir(below).ok());
  EXPECT_NE(mode(open_dir), fs::perms::owner_all) << "ensure_dir keeps an existing folder's mode";

  ASSERT_TRUE(ensure_private_dir(open_dir).ok());
  EXPECT_EQ(mode(open_dir), fs::perms::owner_all);
  ASSERT_TRUE(ensure_private_dir(tmp.path() / "new" / "one").ok());
  EXPECT_EQ(mode(tmp.path() / "new"), fs::perms::owner_all);
  EXPECT_EQ(mode(tmp.path() / "new" / "one"), fs::perms::owner_all);

  // Someone else's folder is not ours to change.
  if (::geteuid() != 0) return;  // only root can make one here
  const fs::path theirs = tmp.path() / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(ensure_private_dir(theirs).ok());
  EXPECT_NE(mode(theirs), fs::perms::owner_all);
}

}  // namespace
}  // namespace tarnwell_lib::paths
