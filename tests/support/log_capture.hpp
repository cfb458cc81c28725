// The log records written while a LogCapture lives, for every test label. By default nothing else
// is written meanwhile (no stdout, no log file) and the log goes back to stdout afterwards;
// `Output::Kept` only adds the capture to the log's configuration as it is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"

namespace tarnwell_test {

class LogCapture {
 public:
  enum class Output { Silenced, Kept };

  explicit LogCapture(Output output = Output::Silenced) : output_(output), state_(std::make_shared<State>()) {
    auto forward = [s = state_](const tarnwell_lib::log::Record& r) {
      {
        std::lock_guard lock(s->mu);
        s->records.push_back(r);
      }
      s->cv.notify_all();
    };
    if (output_ == Output::Kept) {
      tarnwell_lib::log::set_forward(std::move(forward));
    } else {
      tarnwell_lib::log::configure({.log_dir = {}, .to_stdout = false, .forward = std::move(forward), .now = {}});
    }
  }
  ~LogCapture() {
    if (output_ == Output::Kept) {
      tarnwell_lib::log::set_forward({});
    } else {
      tarnwell_lib::log::configure({.log_dir = {}, .to_stdout = true, .forward = {}, .now = {}});
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<tarnwell_lib::log::Record> records() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }
  // Messages of one target, in order.
  std::vector<std::string> messages(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }
  // Messages of one target not taken before, in order; their records leave the capture.
  std::vector<std::string> take(const std::string& target) {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    std::vector<tarnwell_lib::log::Record> rest;
    for (auto& r : state_->records) {
      if (r.target == target) {
        out.push_back(std::move(r.message));
      } else {
        rest.push_back(std::move(r));
      }
    }
    state_->records = std::move(rest);
    return out;
  }
  // "INFO tarnwell_lib::script::timer Timer stopped successfully" per record.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(std::string(tarnwell_lib::log::level_name(r.level)) + " " + r.target + " " + r.message);
    return out;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<tarnwell_lib::log::Record> warnings() const {
    std::vector<tarnwell_lib::log::Record> out;
    for (const auto& r : records()) {
      if (r.level == tarnwell_lib::log::Level::Warn) out.push_back(r);
    }
    return out;
  }
  std::size_t count_containing(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.message.find(text) != std::string::npos;
    return n;
  }
  bool mentions(const std::string& text) const { return count_containing(text) > 0; }
  // Waits until a record whose message contains `text` arrived; false when none came in time
  // (the bound only keeps a broken test from hanging).
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] {
      for (const auto& r : state_->records) {
        if (r.message.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  // Shared with the forwarding hook, which another thread may still be running as we go.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<tarnwell_lib::log::Record> records;
  };
  Output output_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell_test
