// store.json in memory for tests: counts saves, can be told to fail them, and can journal every
// change and save so a test can check the order of what a task did.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "store.hpp"

namespace tarnwell_test {

class MemoryStore final : public tarnwell_lib::store::Store {
 public:
  using Json = tarnwell_lib::Json;
  template <typename T>
  using Result = tarnwell_lib::Result<T>;

  explicit MemoryStore(std::function<void(std::string)> journal = {}) : journal_(std::move(journal)) {}

  std::optional<Json> get(const std::string& key) const override {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it.value();
  }
  void set(const std::string& key, Json value) override {
    {
      std::lock_guard lock(mu_);
      data_[key] = std::move(value);
    }
    note("set " + key);
  }
  bool remove(const std::string& key) override {
    bool existed;
    {
      std::lock_guard lock(mu_);
      existed = data_.erase(key) > 0;
    }
    note("remove " + key);
    return existed;
  }
  bool has(const std::string& key) const override {
    std::lock_guard lock(mu_);
    return data_.contains(key);
  }
  std::vector<std::string> keys() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
  }
  Json entries() const override {
    std::lock_guard lock(mu_);
    return data_;
  }
  void clear() override {
    std::lock_guard lock(mu_);
    data_ = Json::object();
  }
  std::size_t length() const override {
    std::lock_guard lock(mu_);
    return data_.size();
  }
  Result<void> save() override {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mu_);
      failure = save_failure_;
      if (!failure) {
        saved_ = data_;
        ++saves_;
      }
    }
    note(failure ? "save failed" : "save");
    if (failure) return tarnwell_lib::err(*failure);
    return tarnwell_lib::ok();
  }
  Result<void> reload() override { return tarnwell_lib::ok(); }
  const std::filesystem::path& path() const override { return path_; }
  ListenerId subscribe(Listener) override { return 0; }
  void unsubscribe(ListenerId) override {}

  // Every later save fails with `text` and writes nothing.
  void fail_saves(std::string text) {
    std::lock_guard lock(mu_);
    save_failure_ = std::move(text);
  }
  // What the last successful save wrote.
  Json saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  int saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  void note(const std::string& what) {
    if (journal_) journal_(what);
  }

  std::function<void(std::string)> journal_;
  mutable std::mutex mu_;
  Json data_ = Json::object();
  Json saved_ = Json::object();
  int saves_ = 0;
  std::optional<std::string> save_failure_;
  std::filesystem::path path_ = "store.json";
};

}  // namespace tarnwell_test
