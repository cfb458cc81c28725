// Test doubles of the sign-in and service tests: a scripted HTTP server on 127.0.0.1 with a
// request log, and an in-memory settings store.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "script/service_env.hpp"
#include "store.hpp"
#include "support/memory_store.hpp"

namespace tarnwell_test {

struct Logged {
  std::string method;
  std::string target;  // path with query, as sent
  std::string body;
  httplib::Headers headers;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);  // httplib compares names case-insensitively
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct Scripted {
  Scripted(int status_ = 200, std::string body_ = {}, std::string content_type_ = "application/json",
           std::vector<std::pair<std::string, std::string>> headers_ = {}, bool hang_ = false)
      : status(status_), body(std::move(body_)), content_type(std::move(content_type_)),
        headers(std::move(headers_)), hang(hang_) {}
  int status;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang;  // hold the reply until the server is destroyed
};

// An HTTP server on 127.0.0.1 with a port of the system's choice. Replies are scripted per method
// and path; anything unscripted gets 404 with an empty body. Every request is logged.
class FakeServer {
 public:
  FakeServer() {
    // Only SO_REUSEADDR: httplib's default SO_REUSEPORT would let two servers share a port.
    server_.set_socket_options([](socket_t s) {
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.Patch(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost; wait for it (not a timing assertion).
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(const std::string& method, const std::string& path, Scripted reply) {
    std::lock_guard lock(mu_);
    replies_[{method, path}] = std::move(reply);
  }
  void json(const std::string& method, const std::string& path, int status, const std::string& body) {
    script(method, path, Scripted{status, body});
  }
  std::vector<Logged> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    log_.push_back(Logged{req.method, req.target, req.body, req.headers});
    auto it = replies_.find({req.method, req.path});
    if (it == replies_.end()) {
      res.status = 404;
      return;
    }
    const Scripted r = it->second;
    if (r.hang) cv_.wait(lock, [&] { return closing_; });
    lock.unlock();
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (!r.body.empty()) res.set_content(r.body, r.content_type);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::pair<std::string, std::string>, Scripted> replies_;
  std::vector<Logged> log_;
};

// A ServiceEnv whose settings point at the fake servers and whose store is a MemoryStore.
struct TestEnv {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::map<std::string, std::string> settings;
  std::optional<std::string> open_error;

  tarnwell_lib::script::ServiceEnv env() {
    tarnwell_lib::script::ServiceEnv e;
    e.setting = [this](const std::string& name) {
      auto it = settings.find(name);
      return it == settings.end() ? std::string() : it->second;
    };
    e.open_store = [this]() -> tarnwell_lib::Result<std::shared_ptr<tarnwell_lib::store::Store>> {
      if (open_error) return tarnwell_lib::err(*open_error);
      return std::shared_ptr<tarnwell_lib::store::Store>(store);
    };
    return e;
  }
};

}  // namespace tarnwell_test
