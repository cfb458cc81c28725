#include "script/env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log.hpp"
#include "paths.hpp"

#ifndef TARNWELL_API_URL
#error "TARNWELL_API_URL must be defined by the build"
#endif
#ifndef TARNWELL_PELLORY_API
#error "TARNWELL_PELLORY_API must be defined by the build"
#endif
#ifndef TARNWELL_OAUTH_URL
#error "TARNWELL_OAUTH_URL must be defined by the build"
#endif
#ifndef TARNWELL_OAUTH_CLIENT_ID
#error "TARNWELL_OAUTH_CLIENT_ID must be defined by the build"
#endif
#ifndef TARNWELL_REDIRECT_URL
#error "TARNWELL_REDIRECT_URL must be defined by the build"
#endif

namespace tarnwell_lib::script::env {
namespace {

constexpr const char* kTarget = "tarnwell_lib::script::env";
constexpr const char* kAppBundle = "com.tarnwell-app.corvane";
constexpr std::size_t kMaxSecretBytes = 4096;

}  // namespace

std::optional<std::string> read_secret_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) log::warn(kTarget, "The OAuth client secret file cannot be opened; it is ignored");
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log::warn(kTarget, "The OAuth client secret file is not a regular file; it is ignored");
  } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    log::warn(kTarget, "The OAuth client secret file must belong to this user and have mode 0600; it is ignored");
  } else {
    std::string data;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxSecretBytes) break;
    }
    if (data.size() > kMaxSecretBytes) {
      log::warn(kTarget, "The OAuth client secret file is too large; it is ignored");
    } else {
      if (!data.empty() && data.back() == '\n') data.pop_back();
      if (!data.empty() && data.back() == '\r') data.pop_back();
      out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

std::string configured_client_secret() {
  if (const char* v = std::getenv(kSecretEnvVar); v && *v) return v;
  if (auto s = read_secret_file(paths::app_data_dir() / kSecretFileName)) return *s;
  return {};
}

std::string get_env_var(const std::string& name) {
  if (name == "APP_BUNDLE") return kAppBundle;
  if (name == "VITE_API_URL") return TARNWELL_API_URL;
  if (name == "VITE_PELLORY_API") return TARNWELL_PELLORY_API;
  if (name == "VITE_OAUTH_URL") return TARNWELL_OAUTH_URL;
  if (name == "VITE_REDIRECT_URL") return TARNWELL_REDIRECT_URL;
  if (name == "VITE_OAUTH_CLIENT_ID") return TARNWELL_OAUTH_CLIENT_ID;
  if (name == "VITE_OAUTH_CLIENT_SECRET") return configured_client_secret();
  return {};
}

std::optional<std::string> extract_key(const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  static constexpr std::string_view kMarker = "?key=";
  const auto at = joined.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string key = joined.substr(at + kMarker.size());
  if (const auto amp = key.find('&'); amp != std::string::npos) key.resize(amp);
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace tarnwell_lib::script::env
