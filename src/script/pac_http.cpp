#include "script/pac_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "log.hpp"
#include "os_error.hpp"
#include "script/pac.hpp"

namespace tarnwell_lib::script::pac::http {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;             // request line and headers
constexpr std::size_t kMaxDiscardedBody = 1024 * 1024;  // larger bodies end the connection
constexpr int kIoTimeoutSeconds = 30;                   // a client that takes no more of an answer
constexpr std::chrono::seconds kSweepEvery{1};          // how often the deadlines are looked at

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string http_date() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Writes everything, waiting (up to the I/O limit) while a non-blocking socket is full.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kIoTimeoutSeconds * 1000);
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_token(std::string_view list, std::string_view token) {
  const std::string l = lower(list);
  std::size_t start = 0;
  while (start <= l.size()) {
    std::size_t comma = l.find(',', start);
    if (comma == std::string::npos) comma = l.size();
    if (trim_ows(std::string_view(l).substr(start, comma - start)) == token) return true;
    start = comma + 1;
  }
  return false;
}

// Builds the whole answer (head and body) as one buffer, so small answers leave in one write.
std::string build_response(int status, std::string_view content_type, std::string_view body, bool http11,
                           bool keep_alive, bool head_only) {
  const bool chunked = http11 && body.size() >= kChunkedThreshold;
  std::string out;
  out.reserve(160 + body.size() + 32);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nContent-Type: ";
  out += content_type;
  // A page that loads an answer as a script or a style sheet gets nothing: the types are not
  // JavaScript or CSS, and this tells browsers not to guess otherwise.
  out += "\r\nX-Content-Type-Options: nosniff";
  if (chunked) {
    out += "\r\nTransfer-Encoding: chunked";
  } else {
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
  }
  out += "\r\nDate: ";
  out += http_date();
  if (!keep_alive) out += "\r\nConnection: close";
  out += "\r\n\r\n";
  if (head_only) return out;
  if (chunked) {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
    out += size_line;
    out += body;
    out += "\r\n0\r\n\r\n";
  } else {
    out += body;
  }
  return out;
}

}  // namespace

ReadOutcome parse_head(std::string_view text, Head& head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  if (lines.empty()) return ReadOutcome::Bad;

  const std::string_view request_line = lines[0];
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 ||
      request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return ReadOutcome::Bad;
  }
  head.method = std::string(request_line.substr(0, sp1));
  head.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = request_line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return ReadOutcome::Bad;
  }
  if (version[5] != '1') return ReadOutcome::BadVersion;
  head.http11 = version[7] != '0';
  head.keep_alive = head.http11;

  bool have_length = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ReadOutcome::Bad;
    const std::string_view raw_name = line.substr(0, colon);
    if (raw_name.find_first_of(" \t") != std::string_view::npos) return ReadOutcome::Bad;
    const std::string name = lower(raw_name);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (name == "connection") {
      if (has_token(value, "close")) head.keep_alive = false;
      if (!head.http11 && has_token(value, "keep-alive")) head.keep_alive = true;
    } else if (name == "content-length") {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return ReadOutcome::Bad;
      }
      const std::size_t n = std::stoull(std::string(value));
      if (have_length && n != head.content_length) return ReadOutcome::Bad;
      have_length = true;
      head.content_length = n;
    } else if (name == "transfer-encoding") {
      head.body_unknown = true;
    } else if (name == "host") {
      if (head.host) return ReadOutcome::Bad;  // two Host headers
      head.host = std::string(value);
    }
  }
  if (head.body_unknown || head.content_length > kMaxDiscardedBody) head.keep_alive = false;
  return ReadOutcome::Request;
}

// What the recv() thread shares with the threads answering requests.
struct Core {
  std::shared_ptr<const Clock> clock;  // null: the steady clock
  std::mutex mu;
  bool closed = false;       // shut down: answerers close their own connections
  bool interrupted = false;  // recv() answers nullptr
  int epoll_fd = -1;         // valid while !closed
  int wake_fd = -1;          // eventfd: returns queued, or an interrupt; valid while !closed
  struct Return {
    std::shared_ptr<Connection> conn;
    bool keep_open;
  };
  std::deque<Return> returns;  // connections handed back for the recv() thread to look at

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  std::chrono::steady_clock::time_point now() const {
    return clock ? clock->steady_now() : std::chrono::steady_clock::now();
  }
};

struct Connection {
  // -1 once the recv() thread has closed it: from then on the number may be another file's, and
  // nothing of this connection may use it (written under Core::mu).
  int fd;
  DescriptorBudget::Share share;      // its place in the descriptor budget, given back with it
  std::string buffer;                 // bytes read and not yet parsed (recv() thread only)
  std::size_t discard = 0;            // body bytes still to drop before the next request
  bool peer_closed = false;           // the client will send nothing more
  bool answering = false;             // a request of it is out (guarded by Core::mu)
  // Since when it waits for its next request (guarded by Core::mu), and when the first byte of
  // that request came (recv() thread only).
  std::chrono::steady_clock::time_point waiting_since;
  std::optional<std::chrono::steady_clock::time_point> head_started;
  Connection(int f, DescriptorBudget::Share s, std::chrono::steady_clock::time_point now)
      : fd(f), share(std::move(s)), waiting_since(now) {}
};

namespace {

constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kWakeTag = 1;

// Best effort from the recv() thread, which must never wait on one client.
void send_now(int fd, const std::string& data) { (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

}  // namespace

// ---------------------------------------------------------------------------------------------

bool spawn_detached(std::function<void()> fn) {
  constexpr std::size_t kStackBytes = 256 * 1024;
  auto* heap_fn = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete heap_fn;
    return false;
  }
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        try {
          (*f)();
        } catch (...) {
          // A short thread must never take the process down.
        }
        return nullptr;
      },
      heap_fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_fn;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Request

Request::Request(std::shared_ptr<Core> core, std::shared_ptr<Connection> connection, std::string method,
                 std::string target, std::optional<std::string> host, bool http11, bool keep_alive,
                 bool more_buffered)
    : core_(std::move(core)),
      connection_(std::move(connection)),
      method_(std::move(method)),
      target_(std::move(target)),
      host_(std::move(host)),
      http11_(http11),
      keep_alive_(keep_alive),
      more_buffered_(more_buffered) {}

Request::~Request() {
  if (!finished_) finish(false);
}

void Request::respond(int status, std::string_view content_type, std::string_view body) {
  if (finished_) return;
  const bool head_only = method_ == "HEAD";
  const bool sent =
      send_all(connection_->fd, build_response(status, content_type, body, http11_, keep_alive_, head_only));
  finish(sent && keep_alive_);
}

void Request::finish(bool keep_open) {
  finished_ = true;
  std::lock_guard lock(core_->mu);
  connection_->answering = false;
  connection_->waiting_since = core_->now();
  if (core_->closed) {
    // The server is gone: nobody else will close this connection.
    if (connection_->fd >= 0) ::close(connection_->fd);
    connection_->fd = -1;
    return;
  }
  if (keep_open && !more_buffered_) {
    // Straight back to waiting for the client's next request.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = connection_->fd;
    if (::epoll_ctl(core_->epoll_fd, EPOLL_CTL_MOD, connection_->fd, &ev) == 0) return;
    keep_open = false;
  }
  core_->returns.push_back({connection_, keep_open});
  core_->wake();
}

// ---------------------------------------------------------------------------------------------
// Server

Result<std::shared_ptr<Server>> Server::bind_loopback(std::uint16_t port, ServerOptions options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(last_os_error_text());
  auto fail = [fd]() -> Result<std::shared_ptr<Server>> {
    const std::string text = last_os_error_text();
    ::close(fd);
    return err(text);
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) return fail();
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail();

  auto core = std::make_shared<Core>();
  core->clock = options.clock;
  core->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (core->epoll_fd < 0) return fail();
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake_fd < 0) {
    const auto r = fail();
    ::close(core->epoll_fd);
    return r;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  ::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, core->wake_fd, &ev);
  if (!options.budget) options.budget = process_descriptor_budget();
  return std::shared_ptr<Server>(new Server(fd, ntohs(addr.sin_port), std::move(core), std::move(options)));
}

Server::Server(int listen_fd, std::uint16_t port, std::shared_ptr<Core> core, ServerOptions options)
    : listen_fd_(listen_fd),
      port_(port),
      core_(std::move(core)),
      options_(std::move(options)),
      next_sweep_(std::chrono::steady_clock::now() + kSweepEvery) {}

std::chrono::steady_clock::time_point Server::now() const { return core_->now(); }

Server::~Server() { shutdown(); }

std::unique_ptr<Request> Server::recv() {
  epoll_event events[64];
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (core_->interrupted || core_->closed) return nullptr;
    }
    if (!ready_.empty()) {
      auto request = std::move(ready_.front());
      ready_.pop_front();
      return request;
    }
    if (listen_fd_ < 0) return nullptr;  // the listener failed earlier

    // Waits no longer than until the next sweep, and sweeps once it is due, whatever came
    // meanwhile: clients that keep the server busy must not keep the deadlines of others away.
    const auto until_sweep =
        std::chrono::ceil<std::chrono::milliseconds>(next_sweep_ - std::chrono::steady_clock::now()).count();
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(
        until_sweep, 0, std::chrono::duration_cast<std::chrono::milliseconds>(kSweepEvery).count()));
    const int n = ::epoll_wait(core_->epoll_fd, events, 64, wait_ms);
    if (n < 0 && errno != EINTR) return nullptr;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        accept_all();
      } else if (tag == kWakeTag) {
        std::uint64_t count;
        (void)!::read(core_->wake_fd, &count, sizeof count);
        take_returns();
      } else {
        auto it = connections_.find(events[i].data.fd);
        if (it != connections_.end()) {
          const auto conn = it->second;  // it may leave the table while it is read
          on_readable(conn);
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_sweep_) {
      next_sweep_ = now + kSweepEvery;
      sweep_idle();
    }
  }
}

void Server::accept_all() {
  for (;;) {
    // Times are taken before the call that makes them true: whoever sees the connection accepted
    // (or its bytes read) knows its clock started no later.
    const auto accepted = now();
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: stop accepting until the next sweep.
        ::epoll_ctl(core_->epoll_fd, EPOLL_CTL_DEL, listen_fd_, nullptr);
        listening_paused_ = true;
        return;
      }
      // The listener itself failed: the request stream ends.
      ::epoll_ctl(core_->epoll_fd, EPOLL_CTL_DEL, listen_fd_, nullptr);
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    // Closed at once beyond either limit: what would hold its descriptor belongs to the proxy, or
    // to the rest of the application.
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      warn_at_limit("the PAC server keeps at most " + std::to_string(kMaxConnections));
      continue;
    }
    auto share = options_.budget->take(1, Holder::PacServer);
    if (!share) {
      ::close(fd);
      warn_at_limit(options_.budget->usage());
      continue;
    }
    at_cap_ = false;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(fd, std::move(*share), accepted);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(core_->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    connections_.emplace(fd, std::move(conn));
  }
}

void Server::warn_at_limit(const std::string& why) {
  if (at_cap_) return;
  at_cap_ = true;
  log::warn(kLogTarget, std::string(kLogTag) + "connection limit reached (" + std::to_string(connections_.size()) +
                            " connections open): " + why + "; new connections are closed until others end");
}

void Server::on_readable(const std::shared_ptr<Connection>& conn) {
  const auto arrived = now();
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (!conn->head_started) conn->head_started = arrived;
      std::size_t take = static_cast<std::size_t>(n);
      std::size_t skip = std::min(conn->discard, take);
      conn->discard -= skip;
      conn->buffer.append(chunk + skip, take - skip);
      if (conn->buffer.size() > kMaxHead + 4) break;  // enough to judge; the rest waits
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    conn->peer_closed = true;  // end of stream, or a reset
    break;
  }
  process(conn);
}

void Server::process(const std::shared_ptr<Connection>& conn) {
  // Blank lines before a request line are ignored.
  std::size_t skip = 0;
  while (skip < conn->buffer.size() && (conn->buffer[skip] == '\r' || conn->buffer[skip] == '\n')) ++skip;
  if (skip > 0) conn->buffer.erase(0, skip);

  std::size_t end = conn->buffer.find("\r\n\r\n");
  std::size_t sep = 4;
  const std::size_t bare = conn->buffer.find("\n\n");
  if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
    end = bare;
    sep = 2;
  }
  if (end == std::string::npos || end > kMaxHead) {
    if (end != std::string::npos || conn->buffer.size() > kMaxHead) {
      send_now(conn->fd, build_response(431, "text/plain; charset=UTF-8", reason_phrase(431), true, false, false));
      close_connection(conn);
    } else if (conn->peer_closed) {
      close_connection(conn);
    } else {
      rearm(conn);
    }
    return;
  }

  Head head;
  const ReadOutcome outcome = parse_head(std::string_view(conn->buffer).substr(0, end), head);
  conn->buffer.erase(0, end + sep);
  if (outcome != ReadOutcome::Request) {
    const int status = outcome == ReadOutcome::TooLarge ? 431 : outcome == ReadOutcome::BadVersion ? 505 : 400;
    send_now(conn->fd, build_response(status, "text/plain; charset=UTF-8", reason_phrase(status), true, false, false));
    close_connection(conn);
    return;
  }
  if (!head.body_unknown && head.content_length <= kMaxDiscardedBody) {
    const std::size_t in_buffer = std::min(head.content_length, conn->buffer.size());
    conn->buffer.erase(0, in_buffer);
    conn->discard = head.content_length - in_buffer;
  }
  if (conn->peer_closed) head.keep_alive = false;
  // Bytes of a following request already here started its time when they came.
  if (conn->buffer.empty()) conn->head_started.reset();
  {
    std::lock_guard lock(core_->mu);
    conn->answering = true;
  }
  ready_.push_back(std::make_unique<Request>(core_, conn, std::move(head.method), std::move(head.target),
                                             std::move(head.host), head.http11, head.keep_alive,
                                             !conn->buffer.empty()));
}

void Server::rearm(const std::shared_ptr<Connection>& conn) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = conn->fd;
  if (::epoll_ctl(core_->epoll_fd, EPOLL_CTL_MOD, conn->fd, &ev) != 0) close_connection(conn);
}

void Server::take_returns() {
  std::deque<Core::Return> returns;
  {
    std::lock_guard lock(core_->mu);
    returns.swap(core_->returns);
  }
  for (auto& r : returns) {
    if (r.conn->fd < 0) {
      // Closed since its answer went out (its deadline had passed): its number may be another
      // file's now.
      continue;
    }
    if (!r.keep_open) {
      close_connection(r.conn);
    } else {
      process(r.conn);  // a following request was already buffered
    }
  }
}

void Server::close_connection(const std::shared_ptr<Connection>& conn) {
  const auto keep = conn;  // conn may be the table's own entry, erased below
  int fd;
  {
    std::lock_guard lock(core_->mu);
    fd = std::exchange(keep->fd, -1);
  }
  if (fd < 0) return;
  ::epoll_ctl(core_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  connections_.erase(fd);
}

void Server::sweep_idle() {
  if (listening_paused_ && listen_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    if (::epoll_ctl(core_->epoll_fd, EPOLL_CTL_ADD, listen_fd_, &ev) == 0) listening_paused_ = false;
  }
  // One deadline per request from its first byte, not from the latest: a client that sends a
  // byte now and then holds its descriptor no longer than one that sends nothing.
  const auto now = this->now();
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& [fd, conn] : connections_) {
      if (conn->answering) continue;
      const bool late = conn->head_started ? now - *conn->head_started >= kHeadDeadline
                                           : now - conn->waiting_since >= kIdleLimit;
      if (late) idle.push_back(conn);
    }
  }
  // One whose answer has just gone back (its Return not taken yet) goes too; the Return then
  // finds it closed.
  for (const auto& conn : idle) close_connection(conn);
}

void Server::interrupt() {
  std::lock_guard lock(core_->mu);
  core_->interrupted = true;
  if (!core_->closed) core_->wake();
}

void Server::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);  // the port is free from here on
    listen_fd_ = -1;
  }
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->returns.clear();  // their connections are closed below
    for (auto& [fd, conn] : connections_) {
      // Connections being answered are closed by their answerer once it is done.
      if (!conn->answering) {
        ::close(fd);
        conn->fd = -1;
      }
    }
    ::close(core_->epoll_fd);
    ::close(core_->wake_fd);
    core_->epoll_fd = -1;
    core_->wake_fd = -1;
  }
  connections_.clear();
  ready_.clear();  // dropped unanswered: each closes its own connection
}

}  // namespace tarnwell_lib::script::pac::http
