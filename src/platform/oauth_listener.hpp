// The OAuth loopback listener platform service: a tiny HTTP server on a loopback port that takes
// the browser's redirect at the end of a sign-in. It answers every GET with the HTML it was
// started with and reports the request's whole address ("http://localhost:4000/callback?code=..")
// through the callback, which the shell turns into the page event `oauth://url`.
//
// - Binds 127.0.0.1 and, where the machine has IPv6, [::1] on the same port (a browser that
//   resolves "localhost" to ::1 must not reach some other program); never another address.
// - SO_REUSEADDR only: a port that another listener holds is busy, and start() moves on to the
//   next port of the list. An empty list (or port 0) takes a free port chosen by the system.
// - GET and HEAD get the page (no-store, no referrer, no script allowed); "/favicon.ico" gets 404
//   and no event; other methods get 405 and no event. One request per connection.
// - Only the user running the app is answered: a connection whose peer socket (platform::
//   peer_socket) belongs to another user, or to no user the kernel can tell, is closed before
//   anything is read from it.
// - Other programs of the user may connect too, so no connection holds a place for long: one that
//   has not sent its whole request head within Limits::head is dropped, every one ends after
//   Limits::total, and when all Limits::connections places are taken, whatever has arrived on the
//   connections is read first (a whole head gets its answer), then a new connection pushes out
//   the one that has held a partial head longest, else the oldest that has sent nothing, else the
//   oldest already answered. A browser sends its request at once, so idle, slow or reconnecting
//   clients never keep its redirect out. One pass takes in at most Limits::connections new
//   connections, so a client reconnecting as fast as it is pushed out never holds up the answers.
// - The reported address uses the Host the browser sent when it is localhost, 127.0.0.1 or [::1]
//   with this port, else "localhost:PORT".
//
// GUI-free; the callback runs on the listener's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "result.hpp"

namespace tarnwell_lib::platform::oauth {

inline constexpr const char* kUrlEvent = "oauth://url";

// How many connections a listener keeps at once and how long each may stay.
struct ListenerLimits {
  std::size_t connections = 32;
  std::chrono::milliseconds head{std::chrono::seconds(3)};
  std::chrono::milliseconds total{std::chrono::seconds(10)};
};

class LoopbackListener {
 public:
  using OnUrl = std::function<void(const std::string& url)>;
  using Limits = ListenerLimits;

  explicit LoopbackListener(OnUrl on_url, Limits limits = {});
  ~LoopbackListener();  // stops every running server
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Starts one server on the first free port of the list and answers that port.
  // Error: "Failed to start OAuth listener: no free port among 4000, 4001 (<os error>)".
  Result<std::uint16_t> start(const std::vector<std::uint16_t>& ports, std::string response_html);
  // Stops the server on that port. Error: "No OAuth listener is running on port 4000".
  Result<void> cancel(std::uint16_t port);
  std::vector<std::uint16_t> running_ports() const;

 private:
  struct Server;
  OnUrl on_url_;
  Limits limits_;
  mutable std::mutex mu_;
  std::map<std::uint16_t, std::unique_ptr<Server>> servers_;
};

}  // namespace tarnwell_lib::platform::oauth
