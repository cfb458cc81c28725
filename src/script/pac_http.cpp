#include "script/pac_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "os_error.hpp"

namespace tarnwell_lib::script::pac::http {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;             // request line and headers
constexpr std::size_t kMaxDiscardedBody = 1024 * 1024;  // larger bodies end the connection
constexpr int kIoTimeoutSeconds = 30;                   // idle keep-alive, slow clients

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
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

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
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

struct Head {
  std::string method;
  std::string target;
  bool http11 = true;
  bool keep_alive = true;
  bool body_unknown = false;       // a transfer coding we do not read: close after answering
  std::size_t content_length = 0;
};

enum class ReadOutcome { Request, Closed, Bad, TooLarge, BadVersion };

// Parses the head in text (request line and header lines, without the blank line).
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
    }
  }
  if (head.body_unknown || head.content_length > kMaxDiscardedBody) head.keep_alive = false;
  return ReadOutcome::Request;
}

}  // namespace

// Shared by the acceptor, every connection thread and every request.
struct Core {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Request>> queue;
  std::unordered_set<Connection*> connections;  // open connections
  bool closed = false;       // shut down: no more requests are queued
  bool interrupted = false;  // recv() answers nullptr
  bool ended = false;        // the listener failed
};

struct Connection {
  int fd;
  std::shared_ptr<Core> core;
  bool busy = false;  // a request of it is in the queue or being answered (guarded by core->mu)

  // Completion of the current request (guarded by mu).
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool keep_open = false;

  Connection(int f, std::shared_ptr<Core> c) : fd(f), core(std::move(c)) {}
};

namespace {

// Reads the next request head into head, leaving any bytes after it in buf.
ReadOutcome read_request(int fd, std::string& buf, Head& head) {
  char chunk[8192];
  for (;;) {
    // Blank lines before a request line are ignored.
    std::size_t skip = 0;
    while (skip < buf.size() && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
    if (skip > 0) buf.erase(0, skip);

    std::size_t end = buf.find("\r\n\r\n");
    std::size_t sep = 4;
    const std::size_t bare = buf.find("\n\n");
    if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
      end = bare;
      sep = 2;
    }
    if (end != std::string::npos) {
      if (end > kMaxHead) return ReadOutcome::TooLarge;
      const ReadOutcome outcome = parse_head(std::string_view(buf).substr(0, end), head);
      buf.erase(0, end + sep);
      return outcome;
    }
    if (buf.size() > kMaxHead) return ReadOutcome::TooLarge;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadOutcome::Closed;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads and drops count body bytes, first from buf. False when the connection ended.
bool discard_body(int fd, std::string& buf, std::size_t count) {
  const std::size_t from_buf = std::min(count, buf.size());
  buf.erase(0, from_buf);
  count -= from_buf;
  char chunk[8192];
  while (count > 0) {
    const ssize_t n = ::recv(fd, chunk, std::min(count, sizeof chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

void close_connection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(conn->core->mu);
  conn->core->connections.erase(conn.get());
  ::close(conn->fd);  // under the lock, so shutdown() never touches a reused descriptor
  conn->fd = -1;
}

void serve_connection(std::shared_ptr<Connection> conn) {
  std::string buf;
  for (;;) {
    Head head;
    const ReadOutcome outcome = read_request(conn->fd, buf, head);
    if (outcome == ReadOutcome::Closed) break;
    if (outcome != ReadOutcome::Request) {
      const int status = outcome == ReadOutcome::TooLarge ? 431 : outcome == ReadOutcome::BadVersion ? 505 : 400;
      const std::string text = reason_phrase(status);
      send_all(conn->fd, build_response(status, "text/plain; charset=UTF-8", text, true, false, false));
      break;
    }
    if (!head.body_unknown && head.content_length <= kMaxDiscardedBody &&
        !discard_body(conn->fd, buf, head.content_length)) {
      break;
    }
    {
      std::lock_guard lock(conn->mu);
      conn->done = false;
      conn->keep_open = false;
    }
    auto request = std::make_unique<Request>(conn, std::move(head.method), std::move(head.target), head.http11,
                                             head.keep_alive);
    {
      std::unique_lock lock(conn->core->mu);
      if (conn->core->closed) {
        lock.unlock();
        request.reset();  // dropped: nobody will read it
        break;
      }
      conn->busy = true;
      conn->core->queue.push_back(std::move(request));
    }
    conn->core->cv.notify_one();

    bool keep_open = false;
    {
      std::unique_lock lock(conn->mu);
      conn->cv.wait(lock, [&] { return conn->done; });
      keep_open = conn->keep_open;
    }
    {
      std::lock_guard lock(conn->core->mu);
      conn->busy = false;
      if (conn->core->closed) keep_open = false;
    }
    if (!keep_open) break;
  }
  close_connection(conn);
}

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

Request::Request(std::shared_ptr<Connection> connection, std::string method, std::string target, bool http11,
                 bool keep_alive)
    : connection_(std::move(connection)),
      method_(std::move(method)),
      target_(std::move(target)),
      http11_(http11),
      keep_alive_(keep_alive) {}

Request::~Request() {
  if (!finished_) finish(false, false);
}

void Request::respond(int status, std::string_view content_type, std::string_view body) {
  if (finished_) return;
  const bool head_only = method_ == "HEAD";
  const bool sent = send_all(connection_->fd,
                             build_response(status, content_type, body, http11_, keep_alive_, head_only));
  finish(true, sent && keep_alive_);
}

void Request::finish(bool answered, bool keep_open) {
  finished_ = true;
  {
    std::lock_guard lock(connection_->mu);
    connection_->done = true;
    connection_->keep_open = answered && keep_open;
  }
  connection_->cv.notify_one();
}

// ---------------------------------------------------------------------------------------------
// Server

struct Server::Acceptor {
  std::thread thread;
};

Result<std::shared_ptr<Server>> Server::bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(last_os_error_text());
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    const std::string text = last_os_error_text();
    ::close(fd);
    return err(text);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    const std::string text = last_os_error_text();
    ::close(fd);
    return err(text);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string text = last_os_error_text();
    ::close(fd);
    return err(text);
  }
  std::shared_ptr<Server> server(new Server(fd, ntohs(addr.sin_port)));
  try {
    server->acceptor_->thread = std::thread([raw = server.get()] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    server->shut_down_ = true;
    ::close(fd);
    return err(std::string("cannot start the listener thread: ") + e.what());
  }
  return server;
}

Server::Server(int listen_fd, std::uint16_t port)
    : listen_fd_(listen_fd), port_(port), core_(std::make_shared<Core>()), acceptor_(std::make_unique<Acceptor>()) {}

Server::~Server() { shutdown(); }

void Server::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: wait a moment for connections to close.
        {
          std::lock_guard lock(core_->mu);
          if (core_->closed) return;
        }
        ::poll(nullptr, 0, 50);
        continue;
      }
      break;  // the listener was shut down, or failed
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    auto conn = std::make_shared<Connection>(fd, core_);
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed) {
        ::close(fd);
        return;
      }
      core_->connections.insert(conn.get());
    }
    if (!spawn_detached([conn] { serve_connection(conn); })) close_connection(conn);
  }
  {
    std::lock_guard lock(core_->mu);
    core_->ended = true;
  }
  core_->cv.notify_all();
}

std::unique_ptr<Request> Server::recv() {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] {
    return !core_->queue.empty() || core_->interrupted || core_->closed || core_->ended;
  });
  if (core_->interrupted || core_->closed || core_->queue.empty()) return nullptr;
  auto request = std::move(core_->queue.front());
  core_->queue.pop_front();
  return request;
}

void Server::interrupt() {
  {
    std::lock_guard lock(core_->mu);
    core_->interrupted = true;
  }
  core_->cv.notify_all();
}

void Server::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  std::deque<std::unique_ptr<Request>> dropped;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    dropped.swap(core_->queue);
    for (Connection* conn : core_->connections) {
      // Wakes connection threads waiting for a request; those answering one finish it first.
      if (!conn->busy) ::shutdown(conn->fd, SHUT_RDWR);
    }
  }
  core_->cv.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // a waiting accept() returns
  if (acceptor_->thread.joinable()) acceptor_->thread.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  dropped.clear();  // closes their connections without an answer
}

}  // namespace tarnwell_lib::script::pac::http
