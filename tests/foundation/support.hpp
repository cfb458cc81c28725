// Private temporary folders and environment changes that undo themselves.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <time.h>

namespace tarnwell_test {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnwell-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables; the old values come back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Puts the old values back now.
  void restore() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// TZ for one scope; local time follows it at once and comes back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz) {
    env_.set("TZ", tz);
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.restore();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  ScopedEnv env_;
};

// Waits (bounded, generously) until `done` holds; returns its last answer. For state that comes
// about on another thread: the bound only keeps a broken test from hanging, it is not a timing check.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Writes an executable script `name` into `dir` and puts that folder first on PATH, where it stands
// in for a program of the system until `env` goes. Answers the script's path.
inline std::filesystem::path put_on_path(ScopedEnv& env, const std::filesystem::path& dir, const std::string& name,
                                         const std::string& script) {
  std::filesystem::create_directories(dir);
  const auto file = dir / name;
  write_file(file, script);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  env.set("PATH", dir.string() + ":" + (path ? path : "/usr/bin:/bin"));
  return file;
}

// A private folder for one test that HOME (root/home) and the XDG folders point into; the
// environment comes back and the folder goes at the end of the scope.
class PrivateHome {
 public:
  PrivateHome() {
    std::filesystem::create_directories(root() / "home");
    set_env("HOME", (root() / "home").string());
    set_env("XDG_CONFIG_HOME", (root() / "config").string());
    set_env("XDG_STATE_HOME", (root() / "state").string());
    set_env("XDG_DATA_HOME", (root() / "data").string());
    set_env("XDG_CACHE_HOME", (root() / "cache").string());
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  // Sets (or, with nullopt, removes) a variable until the end of the scope.
  void set_env(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }
  // A stand-in program in root/bin, first on PATH until the end of the scope.
  std::filesystem::path put_on_path(const std::string& name, const std::string& script) {
    return tarnwell_test::put_on_path(env_, root() / "bin", name, script);
  }

 private:
  TempDir dir_;
  ScopedEnv env_;  // restored before dir_ goes
};

}  // namespace tarnwell_test
