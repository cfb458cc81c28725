// The proxy auto-configuration (PAC) server: serves the script that sends blocked hosts to the
// intercepting proxy, the block page and a liveness text on 127.0.0.1 at the caller's port.
//
// The server runs on a thread of its own and answers every request on a short thread of its own.
// Each change or query of its running state is announced with the event `pac_server_running`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events.hpp"
#include "script/pac_http.hpp"

namespace tarnwell_lib::script::pac {

inline constexpr const char* kLogTarget = "tarnwell_lib::script::pac";
// Every log line of the server begins with it.
inline constexpr const char* kLogTag = "[PAC Server] ";
inline constexpr const char* kEvent = "pac_server_running";
inline constexpr int kMaxBindAttempts = 40;

// The PAC script: blocked hosts (and their subdomains) go to PROXY 127.0.0.1:mitm_port with a
// direct fallback, everything else DIRECT. The host is lower-cased and one trailing dot is
// dropped before the test, and each domain is written as a safely escaped string literal.
std::string generate_pac_content(const std::vector<std::string>& domains, std::uint16_t mitm_port);

// Writes text as a double-quoted JavaScript string literal that cannot end early or change the
// script around it: backslash, quote, every control character, U+2028 and U+2029 are escaped,
// and invalid UTF-8 becomes U+FFFD.
std::string js_string_literal(std::string_view text);

// Whether a request's Host names the script address of the system setting, 127.0.0.1 at the
// server's port (or 127.0.0.1 alone, as libproxy sends it).
bool expected_host(const std::optional<std::string>& host, std::uint16_t port);

// Answers one request of the PAC server listening on `port`: a Host other than expected_host gets
// 421; else "/" liveness, "/proxy.pac…" the script, "/blocked" and "/blocked.html" the block page,
// anything else 404.
void handle_request(std::unique_ptr<http::Request> request, std::shared_ptr<const std::string> script,
                    std::uint16_t port);

struct Options {
  // Pause between bind attempts; a stop cuts it short.
  std::chrono::milliseconds bind_retry_pause{1000};
  // Pause after each failed wake connection of a stop.
  std::chrono::milliseconds wake_retry_pause{100};
  // The connections' descriptor budget and the clock of their deadlines (http::ServerOptions).
  http::ServerOptions connections{};
};

// One PAC server slot: the running and stop flags, the recorded port and the server thread.
// The application uses the process-wide one below; tests make their own.
class PacServer {
 public:
  explicit PacServer(Options options = {});
  // Stops a running server (waiting for its thread).
  ~PacServer();
  PacServer(const PacServer&) = delete;
  PacServer& operator=(const PacServer&) = delete;

  // Starts, or restarts, the server; returns at once. The bus must outlive the server thread.
  void start(EventBus& bus, std::uint16_t port, std::uint16_t mitm_port, std::vector<std::string> domains);
  // Stops the server and returns once its thread has ended; the port is free then.
  void stop(EventBus& bus);
  // The running flag, also announced.
  bool is_running(EventBus& bus);

 private:
  void server_thread(EventBus& bus, std::uint16_t port, std::uint16_t mitm_port, std::vector<std::string> domains);
  // Waits out a bind-retry pause; true when a stop was requested meanwhile.
  bool pause_for_retry();

  Options options_;
  std::atomic<bool> is_running_{false};
  std::atomic<bool> stop_flag_{false};
  // Wakes a bind-retry pause at once when a stop comes.
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  // The listening server while the thread serves, so a stop can end its request stream even
  // when no wake connection gets through.
  std::mutex live_mu_;
  std::shared_ptr<http::Server> live_;
  std::mutex port_mu_;
  std::optional<std::uint16_t> server_port_;
  std::mutex thread_mu_;
  std::optional<std::thread> server_thread_;
};

// The process-wide server the commands control.
PacServer& process_server();

void start_pac_server(EventBus& bus, std::uint16_t port, std::uint16_t mitm_port, std::vector<std::string> domains);
void stop_pac_server(EventBus& bus);
bool is_pac_server_running(EventBus& bus);

}  // namespace tarnwell_lib::script::pac
