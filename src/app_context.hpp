// What every command body and background task can reach: the runtime, the event bus, the managed
// state and the feature bodies. One AppContext lives for the whole process; it is created, with
// its managed state empty, before the first command can run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "capabilities/capabilities.hpp"
#include "events.hpp"
#include "runtime.hpp"

namespace tarnwell_lib {

// A one-shot cancel signal between a stopper and one background task. The task checks
// cancelled() when it wakes and calls close() when it ends; cancel() then reports that nobody
// listens any more.
class CancelToken {
 public:
  // Sends the signal. False when the task has already ended (closed) or the signal was sent before.
  bool cancel() {
    if (closed_.load()) return false;
    return !cancelled_.exchange(true);
  }
  bool cancelled() const { return cancelled_.load(); }
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closed_{false};
};

// The process id of the running presence detector; empty when none runs.
struct PresenceState {
  std::mutex mutex;
  std::optional<std::uint32_t> child_id;
};

// The cancel handle of the most recently started countdown; empty at start and after a stop.
struct TimerHandle {
  std::mutex mutex;
  std::shared_ptr<CancelToken> cancel;  // empty: no handle
};

struct AppContext {
  std::shared_ptr<EventBus> events;
  std::shared_ptr<PresenceState> presence_state = std::make_shared<PresenceState>();
  std::shared_ptr<TimerHandle> timer_handle = std::make_shared<TimerHandle>();
  Capabilities caps;
  // Declared last so it is destroyed first: its pools finish their running tasks while the state
  // and the bodies those tasks use still exist.
  std::shared_ptr<Runtime> runtime;
};

}  // namespace tarnwell_lib
