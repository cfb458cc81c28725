#include "script/presence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app_context.hpp"
#include "events.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "script/presence_stop_file.hpp"

namespace tarnwell_lib::script::presence {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlreadyRunning = "Presence detector already running";

// ---- text helpers ----

// Decodes the code point starting at text[i] (valid UTF-8) and returns it with its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > text.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A score: {"score": number, "present": bool} with each of the two keys exactly once (others are
// ignored), or [number, bool].
std::optional<Json> read_score(const std::string& text) {
  // nlohmann skips a leading byte-order mark; a score line must begin with the JSON itself.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  int score_keys = 0;
  int present_keys = 0;
  Json value;
  try {
    // The parser keeps the last of duplicate keys silently, so count the top-level keys here.
    value = parse_outside_json(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1) {
        if (parsed == "score") ++score_keys;
        if (parsed == "present") ++present_keys;
      }
      return true;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Json* score = nullptr;
  const Json* present = nullptr;
  if (value.is_object()) {
    if (score_keys != 1 || present_keys != 1) return std::nullopt;
    score = &value["score"];
    present = &value["present"];
  } else if (value.is_array() && value.size() == 2) {
    score = &value[0];
    present = &value[1];
  } else {
    return std::nullopt;
  }
  if (!score->is_number() || !present->is_boolean()) return std::nullopt;
  Json payload = Json::object();
  payload["score"] = score->get<double>();
  payload["present"] = present->get<bool>();
  return payload;
}

std::string ere_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string status_text(const process::Output& out) {
  if (out.exit_code) return "exit status: " + std::to_string(*out.exit_code);
  if (out.signal) return "signal: " + std::to_string(*out.signal);
  return "unknown status";
}

// ---- the detector's record beyond the pid ----

// Keeps a detector's pid from being reaped (and so reused) while a stop request still signals it.
class ReapGuard {
 public:
  void hold() {
    std::lock_guard lock(mu_);
    ++holds_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      --holds_;
    }
    cv_.notify_all();
  }
  void wait_released() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holds_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holds_ = 0;
};

// Guarded by the app's PresenceState lock, so that it changes together with child_id.
struct Shared {
  bool starting = false;  // a start request is between its check and its recording
  std::map<std::uint32_t, std::shared_ptr<ReapGuard>> guards;
};

class Detector final : public PresenceDetector {
 public:
  explicit Detector(Options options) : options_(std::move(options)) {}

  Result<void> start(AppContext& app, std::optional<std::string> camera_index) override {
    const std::string index = camera_index.value_or("0");
    auto state = app.presence_state;
    {
      std::lock_guard lock(state->mutex);
      if (state->child_id || shared_->starting) return err(kAlreadyRunning);
      shared_->starting = true;
    }
    auto launched = launch(app, index);
    if (!launched.ok()) {
      std::lock_guard lock(state->mutex);
      shared_->starting = false;
      return err(launched.error());
    }
    return ok();
  }

  Result<std::string> stop(AppContext& app) override {
    auto state = app.presence_state;
    std::optional<std::uint32_t> pid;
    std::shared_ptr<ReapGuard> guard;
    {
      std::lock_guard lock(state->mutex);
      pid = std::exchange(state->child_id, std::nullopt);
      if (pid) {
        if (auto it = shared_->guards.find(*pid); it != shared_->guards.end()) {
          guard = it->second;
          guard->hold();
        }
      }
    }

    create_stop_signal();
    log::info(kTarget, "Created stop signal file at " + stop_file_path().string());

    if (!pid) {
      log::warn(kTarget,
                "stop_presence_detector called but child_id was None — stop signal file created for cooperative exit");
      pause(app);
      remove_stop_signal();
      return std::string("No tracked presence detector — stop signal created for cooperative exit");
    }

    const std::string id = std::to_string(*pid);
    log::info(kTarget, "Attempting to stop presence detector with PID: " + id);
    kill_all(id);
    if (guard) guard->release();
    pause(app);
    remove_stop_signal();
    return "Stopped presence detector (PID: " + id +
           ") — used process-group kill, individual kill, and pkill fallback";
  }

  bool is_running(AppContext& app) override {
    std::lock_guard lock(app.presence_state->mutex);
    return app.presence_state->child_id.has_value();
  }

 private:
  Result<fs::path> resolve() const {
    if (options_.detector_path) return options_.detector_path();
    auto dir = paths::executable_dir();
    if (!dir.ok()) return err(dir.error());
    return *dir / kProgramName;
  }

  Result<void> launch(AppContext& app, const std::string& index) {
    remove_stop_signal();
    auto program = resolve();
    if (!program.ok()) return err("Failed to create sidecar: " + program.error());

    process::Command command;
    command.program = program->string();
    command.args = {index};
    command.stdin_mode = process::StdinMode::Pipe;
    auto child = process::spawn(command);
    if (!child.ok()) return err("Failed to spawn sidecar: " + child.error());
    const auto pid = static_cast<std::uint32_t>(child->pid());
    log::info(kTarget, "Presence detector started with PID: " + std::to_string(pid));

    auto state = app.presence_state;
    {
      std::lock_guard lock(state->mutex);
      state->child_id = pid;
      shared_->guards[pid] = std::make_shared<ReapGuard>();
      shared_->starting = false;
    }
    std::move(*child).read_lines(make_reader(app.events, state, shared_, pid));
    return ok();
  }

  static process::LineReader make_reader(std::shared_ptr<EventBus> events, std::shared_ptr<PresenceState> state,
                                         std::shared_ptr<Shared> shared, std::uint32_t pid) {
    process::LineReader reader;
    reader.on_line = [events](process::Stream stream, std::string_view raw) {
      if (stream == process::Stream::Stderr) {
        const std::string line = trim_unicode_space(process::decode_utf8_lossy(raw));
        if (!line.empty()) log::error(kTarget, "Presence detector stderr: " + line);
        return;
      }
      OutputLine line = read_output_line(raw);
      if (line.kind == LineKind::Score) {
        if (events) (void)events->emit("presence-score", line.payload);
      } else if (line.kind == LineKind::Error) {
        log::error(kTarget, "Presence detector error: " + line.payload.get<std::string>());
        if (events) (void)events->emit("presence-error", line.payload);
      }
    };
    reader.on_overlong = [](process::Stream stream, std::size_t bytes) {
      log::warn(kTarget, std::string("Presence detector wrote a line of ") + std::to_string(bytes) + " bytes on " +
                             (stream == process::Stream::Stdout ? "standard output" : "standard error") +
                             "; it was skipped");
    };
    reader.on_end = [state, shared, pid] {
      log::info(kTarget, "Presence detector stdout loop ended — clearing child_id");
      std::shared_ptr<ReapGuard> guard;
      {
        std::lock_guard lock(state->mutex);
        // A newer detector may be recorded by now: only our own pid is cleared.
        if (state->child_id == pid) state->child_id.reset();
        if (auto it = shared->guards.find(pid); it != shared->guards.end()) {
          guard = std::move(it->second);
          shared->guards.erase(it);
        }
      }
      // A stop request that took our pid may still be signalling it: the pid must stay ours
      // (unreaped) until it is done.
      if (guard) guard->wait_released();
    };
    return reader;
  }

  void kill_all(const std::string& id) const {
    auto run = [](const std::string& program, std::vector<std::string> args) {
      process::Command command;
      command.program = program;
      command.args = std::move(args);
      return process::run(command);
    };

    // SIGKILL to the detector's process group (exists when it made itself a group leader). The
    // "--" keeps the negative id an id: procps-ng 4.0 reads "-9 -12345" as a signal option and
    // signals group 1 instead, that is every process we may signal.
    if (auto out = run(options_.kill_program, {"-9", "--", "-" + id}); out.ok()) {
      log::info(kTarget, "Process group kill (-" + id + ") status: " + status_text(*out) + " stderr: " +
                             trim_unicode_space(out->stderr_text));
    } else {
      log::error(kTarget, "Process group kill command failed: " + out.error());
    }

    if (auto out = run(options_.kill_program, {"-9", id}); out.ok()) {
      if (out->success()) {
        log::info(kTarget, "kill -9 " + id + " succeeded");
      } else {
        log::warn(kTarget, "kill -9 " + id + " failed: " + trim_unicode_space(out->stderr_text));
      }
    } else {
      log::error(kTarget, "Failed to execute kill command: " + out.error());
    }

    // Only our own processes running our detector program: a bare "presence_detector" would
    // match any user's processes that merely mention the name.
    const auto detector = resolve();
    const std::string pattern =
        detector.ok() ? pkill_pattern(*detector) : std::string("(^|/)") + kProgramName + "( |$)";
    if (auto out = run(options_.pkill_program, {"-9", "-u", std::to_string(::geteuid()), "-f", pattern}); out.ok()) {
      if (out->success()) {
        log::info(kTarget, "pkill fallback matched and signaled processes");
      } else {
        log::info(kTarget, "pkill fallback: no matching processes (or already dead)");
      }
    } else {
      log::warn(kTarget, "pkill fallback failed to execute: " + out.error());
    }
  }

  void pause(AppContext& app) const {
    const auto delay = options_.stop_pause;
    if (delay.count() <= 0) return;
    if (!app.runtime) {
      std::this_thread::sleep_for(delay);
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fired = done->get_future();
    app.runtime->timers().call_after(delay, [done] { done->set_value(); });
    fired.wait();
  }

  Options options_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::shared_ptr<PresenceDetector> make_presence_detector(Options options) {
  return std::make_shared<Detector>(std::move(options));
}

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = code_point_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = code_point_at(text, start);
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

OutputLine read_output_line(std::string_view raw) {
  const std::string line = trim_unicode_space(process::decode_utf8_lossy(raw));
  if (auto score = read_score(line)) return {LineKind::Score, std::move(*score)};
  if (line.find("error") != std::string::npos) return {LineKind::Error, Json(line)};
  return {};
}

fs::path stop_file_path() { return stop_file::file_path(); }

void create_stop_signal() {
  const int dir = stop_file::open_folder(true);
  if (dir < 0) return;
  const int fd = ::openat(dir, stop_file::kFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::close(dir);
}

void remove_stop_signal() {
  const int dir = stop_file::open_folder(false);
  if (dir < 0) return;
  (void)::unlinkat(dir, stop_file::kFileName, 0);
  ::close(dir);
}

std::string pkill_pattern(const fs::path& detector) { return "^" + ere_escape(detector.string()) + "( |$)"; }

}  // namespace tarnwell_lib::script::presence
