#include "script/tts.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "file_io.hpp"
#include "log.hpp"
#include "os_error.hpp"
#include "paths.hpp"
#include "process.hpp"

extern char** environ;

namespace tarnwell_lib::script::tts {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwell_lib::script::tts";

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string duration_text(std::chrono::steady_clock::duration d) {
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  const char* unit = "ns";
  double value = ns;
  if (ns >= 1e9) {
    value = ns / 1e9, unit = "s";
  } else if (ns >= 1e6) {
    value = ns / 1e6, unit = "ms";
  } else if (ns >= 1e3) {
    value = ns / 1e3, unit = "µs";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  std::string text = buf;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + unit;
}

}  // namespace

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status: " + std::to_string(wait_status);
}

Result<std::string> run_piper_to_file(const fs::path& exe_dir, const fs::path& local_data_dir, const std::string& text) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  if (auto made = paths::ensure_private_dir(local_data_dir); !made) return err("Dir error: " + made.error());
  const fs::path output = local_data_dir / "output.wav";
  const fs::path piper_dir = exe_dir / "binaries" / "piper";
  const fs::path engine = piper_dir / "piper.exe";
  const fs::path model = piper_dir / "en_US-hfc_female-medium.onnx";
  const fs::path config = piper_dir / "en_US-hfc_female-medium.json";

  const auto spawn_start = clock::now();
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return err("Failed to spawn Piper: " + last_os_error_text());
  std::vector<std::string> args = {engine.string(), "-m", model.string(), "-c", config.string(), "-f", output.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, engine.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    return err("Failed to spawn Piper: " + os_error_text(rc));
  }
  log::info(kTarget, "Spawned Piper at " + quoted(engine.string()) + " with model " + quoted(model.string()) +
                         " and config " + quoted(config.string()) + " in " + duration_text(clock::now() - spawn_start));

  // A Piper that exits early closes its end: the write then fails with EPIPE instead of a signal.
  process::ignore_sigpipe();
  const auto write_start = clock::now();
  if (!file_io::write_all(in_pipe[1], text)) {
    const std::string cause = last_os_error_text();
    ::close(in_pipe[1]);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return err("stdin error: " + cause);
  }
  ::close(in_pipe[1]);
  log::info(kTarget, "Writing text to Piper stdin took " + duration_text(clock::now() - write_start));

  const auto wait_start = clock::now();
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return err("Wait error: " + last_os_error_text());
  const auto waited_for = clock::now() - wait_start;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    log::info(kTarget, "Piper finished successfully in " + duration_text(waited_for) + ". Total elapsed: " +
                           duration_text(clock::now() - started) + ". Output: " + quoted(output.string()));
    return process::decode_utf8_lossy(output.string());
  }
  log::info(kTarget, "Piper exited with failure after " + duration_text(waited_for));
  return err("Piper failed with exit code: " + exit_status_text(status));
}

namespace {

class SpeechImpl : public Speech {
 public:
  Result<std::string> run_piper_to_file(AppContext&, const std::string& text) override {
    auto exe_dir = paths::executable_dir();
    if (!exe_dir) return err("Failed to spawn Piper: " + exe_dir.error());
    return tts::run_piper_to_file(*exe_dir, paths::app_local_data_dir(), text);
  }
};

}  // namespace

std::shared_ptr<Speech> make_speech() { return std::make_shared<SpeechImpl>(); }

}  // namespace tarnwell_lib::script::tts
