// A scripted presence detector for the tests, driven by environment variables (empty = unset):
//   FAKE_DETECTOR_LOG         append "<argument>\n" here on start (one line per launch)
//   FAKE_DETECTOR_STDOUT      copy this file's bytes to standard output
//   FAKE_DETECTOR_STDERR      copy this file's bytes to standard error
//   FAKE_DETECTOR_SETPGID     "1": lead a process group of its own
//   FAKE_DETECTOR_GRANDCHILD  start /bin/sleep in our group and write its pid to this file
//   FAKE_DETECTOR_EXIT_DIR    write our pid to <dir>/pid-<argument>, then wait for <dir>/exit-<argument>
//   FAKE_DETECTOR_HONOR_STOP  "1": also end when the stop file appears
//   FAKE_DETECTOR_HANG        "1": wait (for the safety limit) instead of exiting
// Without EXIT_DIR and HANG it exits right after its output. It never outlives 60 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "script/presence_stop_file.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void copy_file(const std::string& path, int to) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  ::close(fd);
}

void write_text(const std::string& path, const std::string& text, bool append) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  if (env("FAKE_DETECTOR_SETPGID") == "1") (void)::setpgid(0, 0);
  if (!env("FAKE_DETECTOR_LOG").empty()) write_text(env("FAKE_DETECTOR_LOG"), arg + "\n", true);
  if (const std::string file = env("FAKE_DETECTOR_GRANDCHILD"); !file.empty()) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    write_text(file, std::to_string(child), false);
  }
  const std::string exit_dir = env("FAKE_DETECTOR_EXIT_DIR");
  if (!exit_dir.empty()) write_text(exit_dir + "/pid-" + arg, std::to_string(::getpid()), false);

  copy_file(env("FAKE_DETECTOR_STDOUT"), 1);
  copy_file(env("FAKE_DETECTOR_STDERR"), 2);

  const bool hang = env("FAKE_DETECTOR_HANG") == "1";
  const bool honor_stop = env("FAKE_DETECTOR_HONOR_STOP") == "1";
  if (exit_dir.empty() && !hang) return 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (!exit_dir.empty() && exists(exit_dir + "/exit-" + arg)) return 0;
    if (honor_stop && tarnwell_lib::script::presence::stop_file::requested()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 3;
}
