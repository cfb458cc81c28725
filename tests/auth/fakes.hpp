// Test doubles of the sign-in, service, Slack and track tests: an HTTP server on 127.0.0.1 with a
// request log whose routes are handlers or scripted replies, and an in-memory settings store.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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

// An HTTP server on 127.0.0.1 with a port of the system's choice whose routes are handlers of the
// test: (method, path) -> handler; anything else gets 404 with an empty body. Every request is
// logged.
class RouteServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  RouteServer() {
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
  // Held handlers are let go before the server stops: joining its workers waits for them, and they
  // still take hold_mu_ on the way out, so everything here must outlive the join.
  ~RouteServer() {
    {
      std::lock_guard lock(hold_mu_);
      closing_ = true;
    }
    hold_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A held route runs its handler only once the server is being destroyed: a reply that never
  // comes while the test runs.
  void on(const std::string& method, const std::string& path, Handler h, bool held = false) {
    std::lock_guard lock(mu_);
    routes_[{method, path}] = Route{std::move(h), held};
  }
  // A whole reply with a declared length.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string type = "application/json") {
    on(method, path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, type);
    });
  }
  std::vector<Logged> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : log_) n += l.method == method && l.target.substr(0, l.target.find('?')) == path;
    return n;
  }

 private:
  struct Route {
    Handler handler;
    bool held = false;
  };

  void serve(const httplib::Request& req, httplib::Response& res) {
    Route route;
    {
      std::lock_guard lock(mu_);
      log_.push_back(Logged{req.method, req.target, req.body, req.headers});
      auto it = routes_.find({req.method, req.path});
      if (it != routes_.end()) route = it->second;
    }
    if (!route.handler) {
      res.status = 404;
      return;
    }
    if (route.held) {
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait(lock, [&] { return closing_; });
    }
    route.handler(req, res);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<Logged> log_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool closing_ = false;
};

// A RouteServer whose replies are scripted: status, body, headers, or held until the server is
// destroyed.
class FakeServer : public RouteServer {
 public:
  void script(const std::string& method, const std::string& path, Scripted reply) {
    bool held = reply.hang;
    auto handler = [reply = std::move(reply)](const httplib::Request&, httplib::Response& res) {
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
    };
    on(method, path, std::move(handler), held);
  }
  void json(const std::string& method, const std::string& path, int status, const std::string& body) {
    script(method, path, Scripted{status, body});
  }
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
