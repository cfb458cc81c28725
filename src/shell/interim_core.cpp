#include "shell/interim_core.hpp"

#include <vector>

namespace tarnwell_lib::shell {

std::shared_ptr<WindowSink> InterimEventBus::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void InterimEventBus::notify(const std::string& event, const Json& payload) {
  std::vector<Listener> hit;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) hit.push_back(entry.second);
  }
  for (const auto& l : hit) l(event, payload);
}

Result<void> InterimEventBus::emit(const std::string& event, const Json& payload) {
  notify(event, payload);
  auto s = sink();
  if (!s) return ok();
  Result<void> result;
  for (const auto& label : s->labels()) {
    auto r = s->deliver(label, event, payload);
    if (!r && result) result = r;
  }
  return result;
}

Result<void> InterimEventBus::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  notify(event, payload);
  auto s = sink();
  if (!s || !has_window(label)) return err("no window labelled " + label);
  return s->deliver(label, event, payload);
}

Result<void> InterimEventBus::emit_if_main(const std::string& event, const Json& payload) {
  if (!has_window("main")) return ok();
  return emit(event, payload);
}

bool InterimEventBus::has_window(const std::string& label) const {
  auto s = sink();
  if (!s) return false;
  for (const auto& l : s->labels())
    if (l == label) return true;
  return false;
}

EventBus::ListenerId InterimEventBus::listen(const std::string& event, Listener listener) {
  std::lock_guard lock(mu_);
  listeners_[++next_] = {event, std::move(listener)};
  return next_;
}

void InterimEventBus::unlisten(ListenerId id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void InterimEventBus::set_window_sink(std::shared_ptr<WindowSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

bool interim_dispatch(Call call) {
  if (call.name == "authenticate") {
    call.answer(Json("Hello auth2"));
    return true;
  }
  return false;
}

}  // namespace tarnwell_lib::shell
