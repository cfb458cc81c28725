// The built-in settings table, the client secret from the installation and the deep-link key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/support.hpp"
#include "paths.hpp"
#include "script/env.hpp"

namespace env = tarnwell_lib::script::env;
using tarnwell_test::ScopedEnv;
using tarnwell_test::TempDir;

namespace {

TEST(Settings, TableNamesAreExact) {
  EXPECT_EQ(env::get_env_var("APP_BUNDLE"), "com.tarnwell-app.corvane");
  EXPECT_EQ(env::get_env_var("VITE_REDIRECT_URL"), "http://localhost:4000/callback");
  for (const char* name : {"VITE_API_URL", "VITE_PELLORY_API", "VITE_OAUTH_URL"}) {
    const std::string v = env::get_env_var(name);
    EXPECT_TRUE(v.starts_with("http://") || v.starts_with("https://")) << name << "=" << v;
    EXPECT_FALSE(v.ends_with("/")) << name;
  }
  const std::string id = env::get_env_var("VITE_OAUTH_CLIENT_ID");
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  for (const char* name : {"app_bundle", "APP_BUNDLE ", "VITE_API_URL ", "vite_api_url", "", "HOME", "PATH"}) {
    EXPECT_EQ(env::get_env_var(name), "") << "[" << name << "]";
  }
}

TEST(Settings, ClientSecretComesFromTheEnvironmentOrAPrivateFile) {
  TempDir home;
  ScopedEnv scoped;
  scoped.set("HOME", home.path().string());
  scoped.set("XDG_DATA_HOME", (home.path() / "data").string());
  scoped.set(env::kSecretEnvVar, std::nullopt);
  EXPECT_EQ(env::get_env_var("VITE_OAUTH_CLIENT_SECRET"), "");

  const auto dir = tarnwell_lib::paths::app_data_dir();
  std::filesystem::create_directories(dir);
  const auto file = dir / env::kSecretFileName;
  tarnwell_test::write_file(file, "0123456789abcdef0123456789abcdef01234567\n");

  ::chmod(file.c_str(), 0644);  // readable by others: refused
  EXPECT_EQ(env::get_env_var("VITE_OAUTH_CLIENT_SECRET"), "");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(env::get_env_var("VITE_OAUTH_CLIENT_SECRET"), "0123456789abcdef0123456789abcdef01234567");

  scoped.set(env::kSecretEnvVar, "from-the-environment");
  EXPECT_EQ(env::get_env_var("VITE_OAUTH_CLIENT_SECRET"), "from-the-environment");
  scoped.set(env::kSecretEnvVar, "");
  EXPECT_EQ(env::get_env_var("VITE_OAUTH_CLIENT_SECRET"), "0123456789abcdef0123456789abcdef01234567");

  // A symbolic link in its place is not followed.
  std::filesystem::rename(file, dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", file);
  EXPECT_EQ(env::get_env_var("VITE_OAUTH_CLIENT_SECRET"), "");
}

TEST(DeepLink, ExtractKeyTable) {
  using Args = std::vector<std::string>;
  const std::string exe = "/usr/bin/tarnwell";
  const std::vector<std::pair<Args, std::optional<std::string>>> cases = {
      {{exe, "tarnwellhq://auth?key=abc123&x=1"}, "abc123"},
      {{exe, "tarnwellhq://auth?key=abc123", "--flag1"}, "abc123 --flag1"},
      {{exe, "tarnwellhq://auth?key=&x=1"}, std::nullopt},
      {{exe, "tarnwellhq://auth?key="}, std::nullopt},
      {{exe, "tarnwellhq://auth?token=1&key=abc"}, std::nullopt},
      {{exe, "tarnwellhq://a?key=first", "tarnwellhq://b?key=second"}, "first tarnwellhq://b?key=second"},
      {{exe, "tarnwellhq://a?key=one&b?key=two"}, "one"},
      {{exe, "tarnwellhq://auth?key=a%2Fb"}, "a%2Fb"},
      {{exe}, std::nullopt},
      {{}, std::nullopt},
      {{exe, "?key", "=x"}, std::nullopt},
      {{"/odd?key=path", "--x"}, "path --x"},
  };
  for (const auto& [args, want] : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(env::extract_key(args), want) << shown;
  }
}

// The built pages (web/dist) talk to the same services, with the same client and redirect address,
// as this program: the values their build compiled in are those of the table. Pages built for
// other services would send the user's token where the program does not, and the account platform
// accepts the code exchange only with the redirect address the pages opened the authorize page with.
TEST(Settings, ThePagesWereBuiltWithTheProgramsValues) {
  const std::filesystem::path assets = std::filesystem::path(TARNWELL_SOURCE_DIR) / "web" / "dist" / "assets";
  if (!std::filesystem::is_directory(assets)) GTEST_SKIP() << "the pages are not built (scripts/build.sh builds them)";
  std::string bundle;
  for (const auto& entry : std::filesystem::directory_iterator(assets)) {
    if (entry.path().extension() == ".js") bundle += tarnwell_test::read_file(entry.path());
  }
  for (const char* name : {"VITE_API_URL", "VITE_PELLORY_API", "VITE_OAUTH_URL", "VITE_OAUTH_CLIENT_ID", "VITE_REDIRECT_URL"}) {
    SCOPED_TRACE(name);
    // The pages' settings object, as the bundler writes it: NAME:"value".
    const std::string key = std::string(name) + ":\"";
    std::vector<std::string> values;
    for (auto at = bundle.find(key); at != std::string::npos; at = bundle.find(key, at + 1)) {
      const auto start = at + key.size();
      values.push_back(bundle.substr(start, bundle.find('"', start) - start));
    }
    ASSERT_FALSE(values.empty()) << "the pages carry no " << name;
    for (const auto& v : values) EXPECT_EQ(v, env::get_env_var(name)) << "the pages were built for other services";
  }
}

}  // namespace
