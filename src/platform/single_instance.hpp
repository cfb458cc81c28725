// One running instance per user. The first launch holds a lock file in a private per-user runtime
// folder and listens on a Unix socket beside it; a later launch finds the lock taken, hands its
// whole argument list and working folder to the running instance through the socket and ends.
//
// - The folder is created with mode 0700; an existing one must be a real folder (not a link)
//   owned by this user with no access for group or others, else nothing is started or sent.
// - The running instance accepts only peers of its own user (SO_PEERCRED), reads at most 1 MiB
//   per launch with a short read deadline, and takes arguments as bytes (no text decoding).
// - GUI-free: the callback runs on the listener's own thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarnwell_lib::platform::single_instance {

inline constexpr const char* kTarget = "tarnwell_lib::single_instance";
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

struct Launch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// Wire form: "TWSI1", u32 count, then (u32 length, bytes) for each argument and for the folder.
std::string encode(const Launch& launch);
Result<Launch> decode(std::string_view bytes);

// $XDG_RUNTIME_DIR/<identifier> when XDG_RUNTIME_DIR is absolute, else <temp>/<identifier>-<uid>.
std::filesystem::path runtime_dir(const std::string& identifier);

// Creates the folder (0700) when missing; checks owner `uid`, no group/other access, not a link.
Result<void> prepare_private_dir(const std::filesystem::path& dir, uid_t uid);

class Primary;

struct Options {
  std::filesystem::path dir;
  // The only user whose launches are taken (tests pass another to see the refusal).
  uid_t accepted_uid = ::getuid();
  std::function<void(Launch)> on_second_instance;
  // False: a launch that finds an instance running keeps to itself (acquire answers an error)
  // instead of handing over and ending; it still becomes the running instance when none is.
  bool hand_over = true;
};

struct Outcome {
  std::unique_ptr<Primary> primary;  // set when this launch is the running instance
  bool handed_over() const { return !primary; }
};

// Becomes the running instance, or hands `self` over to the one already running (a failed
// hand-over is tried three times in all, a quarter of a second apart; the lock may come free
// meanwhile). Error: the folder cannot be used, the running instance could not be reached or did
// not take the launch, or one runs and `hand_over` is false. The caller must not run then.
Result<Outcome> acquire(const Options& options, const Launch& self);

// The running instance's listener; destroying it stops the listener and releases the lock.
class Primary {
 public:
  virtual ~Primary() = default;
};

}  // namespace tarnwell_lib::platform::single_instance
