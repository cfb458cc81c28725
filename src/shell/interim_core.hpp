// Stand-ins used by the program until the async runtime, the event bus and the command table are
// wired in: an event bus with the EventBus contract, and a dispatcher that serves the commands the
// bridge answers by itself and reports every other name as not found.
#pragma once

#include <map>
#include <mutex>

#include "bridge.hpp"
#include "events.hpp"

namespace tarnwell_lib::shell {

class InterimEventBus final : public EventBus {
 public:
  Result<void> emit(const std::string& event, const Json& payload) override;
  Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  Result<void> emit_if_main(const std::string& event, const Json& payload) override;
  bool has_window(const std::string& label) const override;
  ListenerId listen(const std::string& event, Listener listener) override;
  void unlisten(ListenerId id) override;
  void set_window_sink(std::shared_ptr<WindowSink> sink) override;

 private:
  void notify(const std::string& event, const Json& payload);
  std::shared_ptr<WindowSink> sink() const;
  mutable std::mutex mu_;
  std::shared_ptr<WindowSink> sink_;
  std::map<ListenerId, std::pair<std::string, Listener>> listeners_;
  ListenerId next_ = 0;
};

bool interim_dispatch(Call call);

}  // namespace tarnwell_lib::shell
