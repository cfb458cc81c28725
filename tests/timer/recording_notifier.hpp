// A notification service for tests: records every title and body, and can be told to fail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "script/desktop_notification.hpp"

namespace tarnwell_test {

class RecordingNotifier final : public tarnwell_lib::script::desktop_notification::Notifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };

  tarnwell_lib::Result<void> show(const std::string& title, const std::string& body) override {
    std::function<void()> hook;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mu_);
      shown_.push_back({title, body});
      hook = on_show_;
      failure = failure_;
    }
    if (hook) hook();
    if (failure) return tarnwell_lib::err(*failure);
    return tarnwell_lib::ok();
  }

  // Every later show() answers this error text (after recording the call).
  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  void on_show(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_show_ = std::move(hook);
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  std::optional<std::string> failure_;
  std::function<void()> on_show_;
};

}  // namespace tarnwell_test
