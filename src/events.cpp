#include "events.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "log.hpp"

namespace tarnwell_lib {

namespace {

constexpr const char* kTarget = "tarnwell_lib::events";

class Bus final : public EventBus {
 public:
  Result<void> emit(const std::string& event, const Json& payload) override {
    notify_listeners(event, payload);
    const auto sink = current_sink();
    if (!sink) return ok();
    return deliver_all(*sink, event, payload);
  }

  Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    const auto sink = current_sink();
    if (!sink || !contains(sink->labels(), label)) {
      return err("No window labelled `" + label + "` to receive the event `" + event + "`");
    }
    notify_listeners(event, payload);
    return sink->deliver(label, event, payload);
  }

  Result<void> emit_if_main(const std::string& event, const Json& payload) override {
    const auto sink = current_sink();
    if (!sink) return ok();
    const auto labels = sink->labels();
    if (!contains(labels, "main")) return ok();
    notify_listeners(event, payload);
    return deliver_all(*sink, event, payload);
  }

  bool has_window(const std::string& label) const override {
    const auto sink = current_sink();
    return sink && contains(sink->labels(), label);
  }

  ListenerId listen(const std::string& event, Listener listener) override {
    std::lock_guard lock(mu_);
    const ListenerId id = ++next_id_;
    listeners_.emplace(id, Entry{event, std::make_shared<Listener>(std::move(listener))});
    return id;
  }

  void unlisten(ListenerId id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }

  void set_window_sink(std::shared_ptr<WindowSink> sink) override {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }

 private:
  struct Entry {
    std::string event;
    std::shared_ptr<Listener> fn;
  };

  static bool contains(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }

  std::shared_ptr<WindowSink> current_sink() const {
    std::lock_guard lock(mu_);
    return sink_;
  }

  // Every window gets the event even when an earlier one failed; the first failure is returned.
  // A window that closed after the labels were listed is skipped: it is no longer one of the
  // windows the event was for.
  static Result<void> deliver_all(WindowSink& sink, const std::string& event, const Json& payload) {
    Result<void> first = ok();
    for (const auto& label : sink.labels()) {
      auto delivered = sink.deliver(label, event, payload);
      if (delivered || !contains(sink.labels(), label)) continue;
      if (first) first = std::move(delivered);
    }
    return first;
  }

  void notify_listeners(const std::string& event, const Json& payload) {
    std::vector<std::shared_ptr<Listener>> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, entry] : listeners_) {
        if (entry.event == event) targets.push_back(entry.fn);
      }
    }
    for (const auto& fn : targets) {
      try {
        (*fn)(event, payload);
      } catch (const std::exception& e) {
        log::error(kTarget, "A listener of `" + event + "` failed: " + e.what());
      } catch (...) {
        log::error(kTarget, "A listener of `" + event + "` failed with an unknown exception");
      }
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<WindowSink> sink_;
  std::map<ListenerId, Entry> listeners_;
  ListenerId next_id_ = 0;
};

}  // namespace

std::shared_ptr<EventBus> make_event_bus() { return std::make_shared<Bus>(); }

}  // namespace tarnwell_lib
