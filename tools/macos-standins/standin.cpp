#include "standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace standin {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool make_dirs(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string state_dir() {
  std::string base = env("XDG_STATE_HOME");
  if (base.empty() || base[0] != '/') {
    const std::string home = env("HOME");
    base = (home.empty() ? std::string("/tmp") : home) + "/.local/state";
  }
  return base + "/tarnwell-standins";
}

std::optional<std::string> update_state(const std::string& tool, const std::function<bool(Json&)>& fn) {
  const std::string dir = state_dir();
  if (!make_dirs(dir)) return os_error("cannot create " + dir);
  const std::string file = dir + "/" + tool + ".json";
  const std::string lock_path = file + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return os_error("cannot open " + lock_path);
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const std::string e = os_error("cannot lock " + lock_path);
      ::close(lock_fd);
      return e;
    }
  }
  Json state = Json::object();
  {
    std::ifstream in(file);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      if (!text.empty()) {
        state = Json::parse(text, nullptr, false);
        if (state.is_discarded() || !state.is_object()) {
          ::close(lock_fd);
          return "the state file " + file + " is damaged; delete it to start afresh";
        }
      }
    }
  }
  std::optional<std::string> result;
  if (fn(state)) {
    const std::string tmp = file + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      result = os_error("cannot write " + tmp);
    } else {
      const bool written = write_all(fd, state.dump(2) + "\n") && ::fsync(fd) == 0;
      ::close(fd);
      if (!written || ::rename(tmp.c_str(), file.c_str()) != 0) {
        result = os_error("cannot save " + file);
        ::unlink(tmp.c_str());
      }
    }
  }
  ::close(lock_fd);
  return result;
}

void record_call(const std::string& tool, int argc, char** argv) {
  const std::string path = env("TARNWELL_STANDIN_RECORD");
  if (path.empty()) return;
  Json line = {{"tool", tool}, {"args", Json::array()}};
  for (int i = 1; i < argc; ++i) line["args"].push_back(argv[i]);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  write_all(fd, line.dump() + "\n");
  ::close(fd);
}

bool on_path(const std::string& program) {
  const std::string path = env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(start, colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

RunResult run(const std::vector<std::string>& argv) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.start_error = std::strerror(errno);
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.start_error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    result.start_error = std::strerror(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int fail(const std::string& text, int status) {
  std::cerr << text;
  if (text.empty() || text.back() != '\n') std::cerr << '\n';
  return status;
}

}  // namespace standin
