// The small HTTP/1.1 server under the proxy auto-configuration server.
//
// It listens on 127.0.0.1 only, reads each connection on a thread of its own and hands every
// complete request to one queue, the server's request stream, which its owner reads with recv().
// Answers carry Content-Type, Date and either Content-Length or, for a body of 32,768 bytes or
// more sent to an HTTP/1.1 client, chunked transfer coding. Bodies are never compressed. The
// listener sets SO_REUSEADDR (a restart can bind the port while old connections linger) and never
// SO_REUSEPORT (a second server must not share the port).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnwell_lib::script::pac::http {

struct Core;
struct Connection;

// One request taken from the request stream. Answer it once with respond(); a request destroyed
// unanswered is dropped, and its connection is closed without a reply.
class Request {
 public:
  Request(std::shared_ptr<Connection> connection, std::string method, std::string target, bool http11,
          bool keep_alive);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  // The request target exactly as it arrived: path and query, undecoded.
  const std::string& target() const { return target_; }

  // Writes the answer. A failure to write is dropped (the connection is then closed).
  void respond(int status, std::string_view content_type, std::string_view body);

 private:
  void finish(bool answered, bool keep_open);

  std::shared_ptr<Connection> connection_;
  std::string method_;
  std::string target_;
  bool http11_;
  bool keep_alive_;
  bool finished_ = false;
};

class Server {
 public:
  // Listens on 127.0.0.1 at port (0 picks a free port). Error: the system's error text.
  static Result<std::shared_ptr<Server>> bind_loopback(std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }

  // The next request, waiting for one; nullptr once the stream has ended (shutdown, interrupt,
  // or the listener failed).
  std::unique_ptr<Request> recv();

  // Makes a waiting and every later recv() return nullptr. Safe from any thread.
  void interrupt();

  // Stops accepting and closes the listener (the port is free when this returns), closes idle
  // connections and drops queued requests. Answers already being written are finished first.
  void shutdown();

 private:
  Server(int listen_fd, std::uint16_t port);
  void accept_loop();

  int listen_fd_;
  std::uint16_t port_;
  std::shared_ptr<Core> core_;
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
  bool shut_down_ = false;
};

// Starts fn on a new detached thread with a small stack: the short threads of this server need
// little, and small stacks come back from the C library's stack cache instead of being mapped
// afresh for every request. False when the system refuses a thread (fn is then not run).
bool spawn_detached(std::function<void()> fn);

// Bodies at or above this size go to HTTP/1.1 clients in chunked transfer coding.
inline constexpr std::size_t kChunkedThreshold = 32768;

}  // namespace tarnwell_lib::script::pac::http
