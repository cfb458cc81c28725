// The small HTTP/1.1 server under the proxy auto-configuration server.
//
// It listens on 127.0.0.1 only. The thread that calls recv() is the only reader of the server's
// request stream: recv() accepts connections, reads and parses requests (an epoll loop over
// non-blocking sockets) and hands out one complete request at a time. Whoever answers a request
// (the PAC server answers each on a short thread of its own) writes to the connection and gives
// it back for its next request (HTTP/1.1 keep-alive).
//
// Answers carry Content-Type, X-Content-Type-Options: nosniff, Date and either Content-Length or,
// for a body of 32,768 bytes or more sent to an HTTP/1.1 client, chunked transfer coding. A
// request with two Host headers is a 400. Bodies are never compressed. The
// listener sets SO_REUSEADDR (a restart can bind the port while old connections linger) and never
// SO_REUSEPORT (a second server must not share the port).
//
// Any local program can connect, so no connection holds its descriptor for long: each takes one
// from the descriptor budget it shares with the intercepting proxy, and the server keeps at most
// kMaxConnections, so that it never holds the proxy's share (beyond either, a connection is closed
// at once); one waiting for a request is closed kIdleLimit after it began to wait, and a request
// (its head, and what is left of the body before it) must be in within kHeadDeadline of its first
// byte, however slowly the bytes come. The deadlines are looked at every second, however busy the
// server is. A connection the server has closed is never touched again, even when an answer to it
// comes back after the close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.hpp"
#include "result.hpp"
#include "script/descriptor_budget.hpp"

namespace tarnwell_lib::script::pac::http {

struct Core;
struct Connection;

// One request taken from the request stream. Answer it once with respond(), from any thread; a
// request destroyed unanswered is dropped, and its connection is closed without a reply.
class Request {
 public:
  Request(std::shared_ptr<Core> core, std::shared_ptr<Connection> connection, std::string method,
          std::string target, std::optional<std::string> host, bool http11, bool keep_alive, bool more_buffered);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  // The request target exactly as it arrived: path and query, undecoded.
  const std::string& target() const { return target_; }
  // The Host header's value (surrounding blanks removed), nothing when the request has none.
  const std::optional<std::string>& host() const { return host_; }

  // Writes the answer. A failure to write is dropped (the connection is then closed).
  void respond(int status, std::string_view content_type, std::string_view body);

 private:
  void finish(bool keep_open);

  std::shared_ptr<Core> core_;
  std::shared_ptr<Connection> connection_;
  std::string method_;
  std::string target_;
  std::optional<std::string> host_;
  bool http11_;
  bool keep_alive_;
  bool more_buffered_;  // bytes of a following request already read: the server must look at them
  bool finished_ = false;
};

inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr std::chrono::seconds kHeadDeadline{30};
// The most connections the server keeps open at once. A browser holds a few; the rest of the
// descriptor budget stays the proxy's, which in turn leaves these free.
inline constexpr std::size_t kMaxConnections = kPacServerShare;

struct ServerOptions {
  // Where connections take their descriptor from; null: the process's budget.
  std::shared_ptr<DescriptorBudget> budget = nullptr;
  // Times the idle limit and the head deadline; null: the steady clock. Tests pass a ManualClock.
  std::shared_ptr<const Clock> clock = nullptr;
};

class Server {
 public:
  // Listens on 127.0.0.1 at port (0 picks a free port). Error: the system's error text.
  static Result<std::shared_ptr<Server>> bind_loopback(std::uint16_t port, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }

  // The next request, waiting for one; nullptr once the stream has ended (shutdown, interrupt,
  // or the listener failed). Call from one thread only.
  std::unique_ptr<Request> recv();

  // Makes a waiting and every later recv() return nullptr. Safe from any thread.
  void interrupt();

  // Closes the listener (the port is free when this returns) and every connection not being
  // answered, and drops requests not handed out yet. Answers being written are finished, and
  // their connections then closed. Call from the recv() thread (or once it no longer runs).
  void shutdown();

 private:
  Server(int listen_fd, std::uint16_t port, std::shared_ptr<Core> core, ServerOptions options);
  std::chrono::steady_clock::time_point now() const;
  void accept_all();
  void on_readable(const std::shared_ptr<Connection>& conn);
  void take_returns();
  // Parses what conn has buffered: queues a request, or re-arms conn, or closes it.
  void process(const std::shared_ptr<Connection>& conn);
  void rearm(const std::shared_ptr<Connection>& conn);
  // Closes conn for good: its number may be another file's from here on.
  void close_connection(const std::shared_ptr<Connection>& conn);
  void sweep_idle();
  // Tells once per spell that new connections are closed at once, and why.
  void warn_at_limit(const std::string& why);

  int listen_fd_;
  std::uint16_t port_;
  std::shared_ptr<Core> core_;
  std::unordered_map<int, std::shared_ptr<Connection>> connections_;  // by descriptor
  std::deque<std::unique_ptr<Request>> ready_;
  ServerOptions options_;
  bool listening_paused_ = false;
  // When the deadlines are next looked at (steady clock: the sweep runs every real second, also
  // when the clock of the deadlines is a test's).
  std::chrono::steady_clock::time_point next_sweep_;
  bool at_cap_ = false;  // a limit was reached and that was told; told again once one is reached anew
  bool shut_down_ = false;
};

// Starts fn on a new detached thread with a small stack: the short threads of this server need
// little, and small stacks come back from the C library's stack cache instead of being mapped
// afresh for every request. False when the system refuses a thread (fn is then not run).
bool spawn_detached(std::function<void()> fn);

// One request head as the server reads it.
struct Head {
  std::string method;
  std::string target;
  std::optional<std::string> host;  // the Host header's value
  bool http11 = true;
  bool keep_alive = true;
  bool body_unknown = false;       // a transfer coding we do not read: close after answering
  std::size_t content_length = 0;
};

enum class ReadOutcome { Request, Bad, TooLarge, BadVersion };

// Parses the head in text (request line and header lines, without the blank line).
ReadOutcome parse_head(std::string_view text, Head& head);

// Bodies at or above this size go to HTTP/1.1 clients in chunked transfer coding.
inline constexpr std::size_t kChunkedThreshold = 32768;

}  // namespace tarnwell_lib::script::pac::http
