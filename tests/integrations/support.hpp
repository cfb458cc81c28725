// Test doubles of the Slack and audio-track tests (the HTTP server is auth/fakes.hpp's
// RouteServer, the private folder foundation/support.hpp's): gates to hold a reply until the test
// lets it go and windows that record the events they get.
#pragma once

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/fakes.hpp"
#include "foundation/support.hpp"
#include "events.hpp"
#include "json.hpp"
#include "log.hpp"
#include "support/log_capture.hpp"
#include "support/tls.hpp"
#include "result.hpp"

namespace tarnwell_test {

// Lets waiting handlers go once opened; a predicate wait for anything else the test tracks.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until open() or until `limit` passed; true when opened.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Delivery {
  std::string label;
  std::string event;
  tarnwell_lib::Json payload;
};

// The windows that are open; records what each gets; can refuse deliveries.
class Windows final : public tarnwell_lib::WindowSink {
 public:
  explicit Windows(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  std::vector<std::string> labels() const override {
    std::lock_guard lock(mu_);
    return labels_;
  }
  tarnwell_lib::Result<void> deliver(const std::string& label, const std::string& event,
                                     const tarnwell_lib::Json& payload) override {
    std::lock_guard lock(mu_);
    if (refuse_) return tarnwell_lib::err(*refuse_);
    got_.push_back({label, event, payload});
    return tarnwell_lib::ok();
  }
  void refuse(std::string text) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(text);
  }
  std::vector<Delivery> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> labels_;
  std::vector<Delivery> got_;
  std::optional<std::string> refuse_;
};




// Every entry of a folder, by name.
inline std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace tarnwell_test
