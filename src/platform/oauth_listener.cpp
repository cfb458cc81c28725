#include "platform/oauth_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "log.hpp"
#include "os_error.hpp"
#include "platform/peer_socket.hpp"

namespace tarnwell_lib::platform::oauth {
namespace {

constexpr const char* kTarget = "tarnwell_lib::platform::oauth";
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Binds a loopback listening socket. Answers the socket or the errno of the failure.
std::pair<Fd, int> bind_loopback(int family, std::uint16_t port) {
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return {Fd(), errno};
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(s.fd, 16) != 0) return {Fd(), errno};
  return {std::move(s), 0};
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

struct Connection {
  Fd fd;
  std::string in;
  std::chrono::steady_clock::time_point first_byte;  // when `in` got its first byte
  std::string out;
  std::size_t sent = 0;
  bool replying = false;
  bool draining = false;  // reply sent; reading what the client still sends until it closes
  std::chrono::steady_clock::time_point head_deadline;  // the request head must be in by then
  std::chrono::steady_clock::time_point deadline;

  bool open() const { return fd.fd >= 0; }
  bool waiting_for_head() const { return open() && !replying; }
  // Nothing is lost by closing it: it has sent nothing, is still sending its head, or has had its
  // whole answer.
  bool can_go() const { return waiting_for_head() || (open() && draining); }
  std::chrono::steady_clock::time_point ends() const {
    return waiting_for_head() ? std::min(head_deadline, deadline) : deadline;
  }
};

// Makes room for a new connection when every place is taken: closes the connection that has held
// a partial head longest, else the oldest one that has sent nothing, else the oldest one already
// answered. A browser sends its whole request at once, so what is still partial after a read of
// everything that has arrived belongs to a slow or hostile client; the newest connections, among
// them the browser's own, go last. Answers whether one was closed. Connections are kept in the
// order they came in.
bool push_out_one(std::vector<Connection>& conns) {
  auto partial = conns.end();
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->waiting_for_head() && !it->in.empty() && (partial == conns.end() || it->first_byte < partial->first_byte)) {
      partial = it;
    }
  }
  if (partial != conns.end()) {
    partial->fd.reset();
    return true;
  }
  const std::function<bool(const Connection&)> tiers[] = {
      [](const Connection& c) { return c.waiting_for_head(); },
      [](const Connection& c) { return c.can_go(); },
  };
  for (const auto& pick : tiers) {
    auto it = std::find_if(conns.begin(), conns.end(), pick);
    if (it != conns.end()) {
      it->fd.reset();
      return true;
    }
  }
  return false;
}

// Whether the program at the other end of an accepted connection runs as the user running this
// one. Any local program may connect; the redirect comes from the user's own browser.
bool from_own_user(int fd, bool& told) {
  const auto peer = peer_socket(fd);
  if (peer && peer->uid == ::getuid()) return true;
  if (!told) {
    told = true;
    log::warn(kTarget, "closed a connection from " +
                           (peer ? "user " + std::to_string(peer->uid) : std::string("a program whose user could not be told")) +
                           ": the sign-in listener answers only user " + std::to_string(::getuid()));
  }
  return false;
}

std::string reply(int status, const char* phrase, const std::string& body, bool with_body, bool html) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n";
  r += html ? "Content-Type: text/html; charset=utf-8\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Cache-Control: no-store\r\n";
  r += "Referrer-Policy: no-referrer\r\n";
  r += "X-Content-Type-Options: nosniff\r\n";
  if (html) r += "Content-Security-Policy: default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:\r\n";
  if (status == 405) r += "Allow: GET, HEAD\r\n";
  r += "Connection: close\r\n\r\n";
  if (with_body) r += body;
  return r;
}

}  // namespace

struct LoopbackListener::Server {
  std::uint16_t port = 0;
  std::vector<Fd> listeners;
  Fd wake;
  std::string html;
  OnUrl on_url;
  Limits limits;
  std::thread thread;

  ~Server() { stop(); }

  void stop() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake.fd, &one, sizeof one);
      thread.join();
    }
  }

  std::string host_for(std::string_view host_header) const {
    const std::string p = ":" + std::to_string(port);
    const std::string h = lower(host_header);
    if (h == "localhost" + p || h == "127.0.0.1" + p || h == "[::1]" + p) return h;
    return "localhost" + p;
  }

  // Parses the request head and queues the reply; answers the address to report, if any.
  std::optional<std::string> handle(Connection& c) {
    const auto end = c.in.find("\r\n\r\n");
    const std::string_view head(c.in.data(), end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    c.replying = true;
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
        line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
      c.out = reply(400, "Bad Request", "Bad Request", true, false);
      return std::nullopt;
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.empty() || target.front() != '/') {
      c.out = reply(400, "Bad Request", "Bad Request", true, false);
      return std::nullopt;
    }
    if (method != "GET" && method != "HEAD") {
      c.out = reply(405, "Method Not Allowed", "Method Not Allowed", true, false);
      return std::nullopt;
    }
    const bool with_body = method == "GET";
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path == "/favicon.ico") {
      c.out = reply(404, "Not Found", "Not Found", with_body, false);
      return std::nullopt;
    }
    std::string_view host;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      const std::string_view field = head.substr(pos, next - pos);
      const auto colon = field.find(':');
      if (colon != std::string_view::npos && lower(field.substr(0, colon)) == "host") {
        host = field.substr(colon + 1);
        while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
        while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
      }
      pos = next + 2;
    }
    c.out = reply(200, "OK", html, with_body, true);
    return "http://" + host_for(host) + std::string(target);
  }

  // Reads what has arrived on a connection waiting for its head, without waiting; queues the
  // reply once the head is whole. Answers the address to report, if any.
  std::optional<std::string> read_head(Connection& c) {
    char buf[4096];
    const ssize_t got = ::recv(c.fd.fd, buf, sizeof buf, 0);
    if (got <= 0) {
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) c.fd.reset();
      return std::nullopt;
    }
    if (c.in.empty()) c.first_byte = std::chrono::steady_clock::now();
    c.in.append(buf, static_cast<std::size_t>(got));
    const auto head_end = c.in.find("\r\n\r\n");
    if ((head_end == std::string::npos ? c.in.size() : head_end + 4) > kMaxRequestBytes) {
      c.replying = true;
      c.out = reply(431, "Request Header Fields Too Large", "Request Header Fields Too Large", true, false);
      return std::nullopt;
    }
    if (head_end == std::string::npos) return std::nullopt;
    return handle(c);
  }

  void run() {
    std::vector<Connection> conns;
    bool told_foreign = false;
    const auto has_room = [&] {
      return conns.size() < limits.connections ||
             std::any_of(conns.begin(), conns.end(), [](const Connection& c) { return c.can_go(); });
    };
    const auto open_count = [&] {
      return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const Connection& c) { return c.open(); }));
    };
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake.fd, POLLIN, 0});
      for (const Fd& l : listeners) fds.push_back({l.fd, static_cast<short>(has_room() ? POLLIN : 0), 0});
      for (const Connection& c : conns) fds.push_back({c.fd.fd, static_cast<short>(c.replying && !c.draining ? POLLOUT : POLLIN), 0});

      auto now = std::chrono::steady_clock::now();
      int wait_ms = -1;
      for (const Connection& c : conns) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.ends() - now).count();
        const int ms = static_cast<int>(std::max<long long>(0, left)) + 1;
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
      const int n = ::poll(fds.data(), fds.size(), wait_ms);
      if (n < 0 && errno != EINTR) {
        log::error(kTarget, "OAuth listener stopped: " + last_os_error_text());
        return;
      }
      if (fds[0].revents) return;

      std::vector<std::string> found;
      const auto read_into_found = [&](Connection& c) {
        if (auto url = read_head(c)) found.push_back(std::move(*url));
      };
      // The connections first, so that whom to push out is chosen on what they have sent.
      const std::size_t first_conn = 1 + listeners.size();
      const std::size_t polled = fds.size() - first_conn;
      for (std::size_t i = 0; i < polled; ++i) {
        Connection& c = conns[i];
        const short ev = fds[first_conn + i].revents;
        if (!ev || !c.open()) continue;
        if (c.draining) {
          // Closing with unread input would reset the connection and could cost the client our
          // reply; read until the client closes (bounded by the connection's deadline).
          char buf[4096];
          const ssize_t got = ::recv(c.fd.fd, buf, sizeof buf, 0);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) c.fd.reset();
          continue;
        }
        if (!c.replying) {
          read_into_found(c);
        } else {
          const ssize_t put = ::send(c.fd.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
          if (put < 0) {
            if (errno != EAGAIN && errno != EINTR) c.fd.reset();
            continue;
          }
          c.sent += static_cast<std::size_t>(put);
          if (c.sent >= c.out.size()) {
            ::shutdown(c.fd.fd, SHUT_WR);
            c.draining = true;
          }
        }
      }
      for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (!(fds[1 + i].revents & POLLIN)) continue;
        // At most one round of places per pass: a client that reconnects as fast as it is pushed
        // out must not keep the listener from answering the connections it holds.
        for (std::size_t taken = 0; taken < limits.connections; ++taken) {
          if (open_count() >= limits.connections) {
            // Before anyone is pushed out, whatever has arrived since is read: a whole request
            // head is answered instead of being taken for one that never came.
            for (Connection& c : conns) {
              if (c.waiting_for_head()) read_into_found(c);
            }
            if (open_count() >= limits.connections && !push_out_one(conns)) break;
          }
          const int c = ::accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          Connection conn;
          conn.fd = Fd(c);
          if (!from_own_user(c, told_foreign)) continue;
          const auto accepted = std::chrono::steady_clock::now();
          conn.head_deadline = accepted + limits.head;
          conn.deadline = accepted + limits.total;
          conns.push_back(std::move(conn));
          read_into_found(conns.back());  // a browser's request is usually here already
        }
      }
      now = std::chrono::steady_clock::now();
      std::erase_if(conns, [&](const Connection& c) { return !c.open() || c.ends() <= now; });

      for (const std::string& url : found) {
        try {
          if (on_url) on_url(url);
        } catch (...) {
          log::error(kTarget, "The OAuth redirect could not be handed to the pages");
        }
      }
    }
  }
};

LoopbackListener::LoopbackListener(OnUrl on_url, Limits limits) : on_url_(std::move(on_url)), limits_(limits) {}

LoopbackListener::~LoopbackListener() {
  std::map<std::uint16_t, std::unique_ptr<Server>> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  servers.clear();
}

Result<std::uint16_t> LoopbackListener::start(const std::vector<std::uint16_t>& ports, std::string response_html) {
  std::vector<std::uint16_t> tries = ports.empty() ? std::vector<std::uint16_t>{0} : ports;
  int last_errno = 0;
  for (std::uint16_t wanted : tries) {
    // A system-chosen port may be free on 127.0.0.1 and taken on ::1: try a few.
    for (int attempt = 0; attempt < (wanted == 0 ? 5 : 1); ++attempt) {
      auto [v4, e4] = bind_loopback(AF_INET, wanted);
      if (v4.fd < 0) {
        last_errno = e4;
        break;
      }
      const std::uint16_t port = bound_port(v4.fd);
      auto [v6, e6] = bind_loopback(AF_INET6, port);
      if (v6.fd < 0 && e6 == EADDRINUSE) {
        last_errno = e6;
        continue;
      }
      auto server = std::make_unique<Server>();
      server->port = port;
      server->listeners.push_back(std::move(v4));
      if (v6.fd >= 0) server->listeners.push_back(std::move(v6));
      server->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (server->wake.fd < 0) return err("Failed to start OAuth listener: " + last_os_error_text());
      server->html = std::move(response_html);
      server->on_url = on_url_;
      server->limits = limits_;
      Server* raw = server.get();
      {
        std::lock_guard lock(mu_);
        servers_[port] = std::move(server);
      }
      raw->thread = std::thread([raw] {
        try {
          raw->run();
        } catch (...) {
          log::error(kTarget, "OAuth listener stopped after an unexpected failure");
        }
      });
      log::info(kTarget, "OAuth listener started on port " + std::to_string(port));
      return port;
    }
  }
  std::string list;
  for (std::uint16_t p : tries) list += (list.empty() ? "" : ", ") + std::to_string(p);
  return err("Failed to start OAuth listener: no free port among " + list + " (" + os_error_text(last_errno) + ")");
}

Result<void> LoopbackListener::cancel(std::uint16_t port) {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(port);
    if (it == servers_.end()) return err("No OAuth listener is running on port " + std::to_string(port));
    server = std::move(it->second);
    servers_.erase(it);
  }
  server->stop();
  log::info(kTarget, "OAuth listener stopped on port " + std::to_string(port));
  return ok();
}

std::vector<std::uint16_t> LoopbackListener::running_ports() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint16_t> out;
  for (const auto& [p, s] : servers_) out.push_back(p);
  return out;
}

}  // namespace tarnwell_lib::platform::oauth
