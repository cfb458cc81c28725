// The event bus: native code emits named events with JSON payloads to every window, to one
// window by label, or to `main` only when it exists; native listeners hear every event too.
// The window side (web views) is a sink the shell installs; delivery to it can fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib {

// Implemented by the shell (and by tests): delivers an event to one window's pages.
class WindowSink {
 public:
  virtual ~WindowSink() = default;
  virtual std::vector<std::string> labels() const = 0;
  virtual Result<void> deliver(const std::string& label, const std::string& event, const Json& payload) = 0;
};

class EventBus {
 public:
  using Listener = std::function<void(const std::string& event, const Json& payload)>;
  using ListenerId = std::uint64_t;
  virtual ~EventBus() = default;
  // To every window and every native listener. Fails when a window delivery fails.
  virtual Result<void> emit(const std::string& event, const Json& payload) = 0;
  // To one window (and native listeners). Fails when no window has that label.
  virtual Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  // To every window, but only while a window labelled "main" exists; otherwise nothing is sent.
  virtual Result<void> emit_if_main(const std::string& event, const Json& payload) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual ListenerId listen(const std::string& event, Listener listener) = 0;
  virtual void unlisten(ListenerId id) = 0;
  virtual void set_window_sink(std::shared_ptr<WindowSink> sink) = 0;
};

// The bus of the process. Thread-safe: events may be emitted from any thread; the sink and the
// listeners are called on the emitting thread, outside the bus's lock (the shell's sink marshals
// to the main loop itself). With no sink installed there are no windows.
std::shared_ptr<EventBus> make_event_bus();

}  // namespace tarnwell_lib
