#include "script/test_mitm.hpp"

#include <glib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "log.hpp"
#include "os_error.hpp"
#include "process.hpp"
#include "script/block_page.hpp"
#include "script/ca/openssl_error.hpp"
#include "script/ca/url_host.hpp"
#include "script/test_mitm_tls.hpp"
#include "app_context.hpp"

namespace tarnwell_lib::script::test_mitm {

using namespace asio::experimental::awaitable_operators;

namespace {

// Every socket of the proxy is close-on-exec from the moment it exists. WebKit starts helper
// processes while the proxy runs; one that inherited the listener would keep the port open
// (accepting connections nobody answers) long after the proxy closed it, and an inherited
// connection would never reach its end.
template <typename Socket>
std::error_code open_close_on_exec(Socket& socket, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return std::error_code(errno, std::system_category());
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// RFC 7919 ffdhe2048 (2048-bit prime, generator 2).
constexpr const char* kFfdhe2048 =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

constexpr long kCommonOptions = SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_TLSEXT_PADDING | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3;
constexpr long kCommonModes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS;

void info(const std::string& message) { log::info(kTarget, message); }

std::string error_text(const std::error_code& ec) { return error_code_text(ec); }

// Splits at runs of Unicode white space (the text is valid UTF-8).
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    if (g_unichar_isspace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(p, next);
    }
    p = next;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string trim_unicode_space(const std::string& text) {
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_prev_char(end);
    if (!g_unichar_isspace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

std::string unicode_lower(std::string_view text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : "";
  g_free(lowered);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string peer_text(const tcp::endpoint& peer) {
  if (peer.address().is_v6()) return "[" + peer.address().to_string() + "]:" + std::to_string(peer.port());
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

struct Shared {
  std::shared_ptr<const BlockedSet> blocked;
  std::shared_ptr<SSL_CTX> acceptor;
  std::shared_ptr<SSL_CTX> connector;
  std::shared_ptr<TimerService> timers;  // null: steady timers of the connection's loop
};

}  // namespace

// ---- texts ----

std::string block_page_header(std::size_t length) {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

std::string gateway_failure_header() {
  return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(kGatewayFailureBody.size()) + "\r\nConnection: close\r\n\r\n";
}

std::string plain_block() {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(kPlainBlockBody.size()) + "\r\n\r\n" + std::string(kPlainBlockBody);
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// ---- head ----

HeadReader::HeadReader() { buf_.reserve(8192); }

bool HeadReader::feed(std::string_view bytes) {
  const std::size_t from = buf_.size() >= 3 ? buf_.size() - 3 : 0;
  buf_.append(bytes);
  if (terminator_ == std::string::npos && buf_.size() >= 4) {
    std::size_t at = buf_.find("\r\n\r\n", from);
    if (at != std::string::npos) terminator_ = at;
  }
  if (terminator_ != std::string::npos) return true;
  return buf_.size() > kHeadLimit;
}

std::string HeadReader::head() const {
  std::size_t p = terminator_ == std::string::npos ? buf_.size() : terminator_;
  std::size_t e = p + 4;
  return e < buf_.size() ? buf_.substr(0, e) : buf_;
}

std::string HeadReader::prebuf() const {
  std::size_t p = terminator_ == std::string::npos ? buf_.size() : terminator_;
  std::size_t e = p + 4;
  return e < buf_.size() ? buf_.substr(e) : std::string();
}

std::string normalize_host(std::string_view host) {
  std::string lowered = unicode_lower(host);
  if (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
  return lowered;
}

std::string target_host(std::string_view target) {
  if (!target.empty() && target.front() == '[') {
    auto close = target.find(']');
    if (close != std::string_view::npos) return std::string(target.substr(1, close - 1));
  }
  return std::string(target.substr(0, target.find(':')));
}

bool is_blocked(const BlockedSet& blocked, std::string_view host) {
  for (const auto& d : blocked) {
    if (host == d) return true;
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

// ---- TLS profiles ----

Result<std::shared_ptr<SSL_CTX>> make_acceptor(const std::string& cert_pem, const std::string& key_pem) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!ctx) return err(ca::openssl_error_text());
  SSL_CTX_set_options(ctx.get(), kCommonOptions);
  SSL_CTX_set_mode(ctx.get(), kCommonModes);
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TLSv1_3);

  BIO* dh_bio = BIO_new_mem_buf(kFfdhe2048, -1);
  EVP_PKEY* dh = dh_bio ? PEM_read_bio_Parameters(dh_bio, nullptr) : nullptr;
  BIO_free(dh_bio);
  if (!dh) return err(ca::openssl_error_text());
  if (SSL_CTX_set0_tmp_dh_pkey(ctx.get(), dh) != 1) {
    EVP_PKEY_free(dh);
    return err(ca::openssl_error_text());
  }
  if (SSL_CTX_set_cipher_list(ctx.get(), kAcceptorCiphers) != 1) return err(ca::openssl_error_text());

  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  if (!cert) return err(ca::openssl_error_text());
  int used = SSL_CTX_use_certificate(ctx.get(), cert);
  X509_free(cert);
  if (used != 1) return err(ca::openssl_error_text());

  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  if (!key) return err(ca::openssl_error_text());
  used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (used != 1) return err(ca::openssl_error_text());
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return err(ca::openssl_error_text());
  return ctx;
}

Result<std::shared_ptr<SSL_CTX>> make_connector() {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!ctx) return err(ca::openssl_error_text());
  SSL_CTX_set_options(ctx.get(), kCommonOptions);
  SSL_CTX_set_mode(ctx.get(), kCommonModes);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return err(ca::openssl_error_text());
  if (SSL_CTX_set_cipher_list(ctx.get(), kConnectorCiphers) != 1) return err(ca::openssl_error_text());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// ---- connections ----

namespace {

struct ConnectionCount {
  std::atomic<std::size_t> value{0};
};

// One connection's place in the count and its descriptors in the budget, from its accept until
// its task ends (or never runs).
class Counted {
 public:
  Counted(std::shared_ptr<ConnectionCount> c, DescriptorBudget::Share share) : c_(std::move(c)), share_(std::move(share)) {
    c_->value.fetch_add(1);
  }
  Counted(Counted&& other) noexcept : c_(std::move(other.c_)), share_(std::move(other.share_)) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (c_) c_->value.fetch_sub(1);
  }

 private:
  std::shared_ptr<ConnectionCount> c_;
  DescriptorBudget::Share share_;
};

// Shuts a connection's socket down (both ways) when a phase has not ended in time, so whatever
// waits on it returns. It runs on the connection's own loop, as does the connection, so the
// descriptor is still the connection's whenever the deadline is armed: it is disarmed (at the
// latest by the destructor) before the loop runs anything else after the socket closes.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, const std::shared_ptr<TimerService>& timers, int fd,
           std::chrono::milliseconds after)
      : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->timers = timers;
    if (timers) {
      state_->id = timers->call_after(after, [state = state_, executor] {
        asio::post(executor, [state] { state->expire(); });
      });
    } else {
      state_->timer.emplace(executor, after);
      state_->timer->async_wait([state = state_](std::error_code ec) {
        if (!ec) state->expire();
      });
    }
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void disarm() {
    if (!state_->armed) return;
    state_->armed = false;
    if (state_->timers) state_->timers->cancel(state_->id);
    if (state_->timer) state_->timer->cancel();
  }
  bool expired() const { return state_->expired; }
  // The socket it shuts down from now on (-1: none, while a phase holds no socket yet), and a
  // second one. Changed before the one watched so far closes, as the destructor's disarm is.
  void watch(int fd, int also = -1) {
    state_->fd = fd;
    state_->also = also;
  }

 private:
  struct State {
    int fd = -1;
    int also = -1;
    bool armed = true;
    bool expired = false;
    std::shared_ptr<TimerService> timers;
    TimerService::TimerId id = 0;
    std::optional<asio::steady_timer> timer;
    void expire() {
      if (!armed) return;
      armed = false;
      expired = true;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      if (also >= 0) ::shutdown(also, SHUT_RDWR);
    }
  };
  std::shared_ptr<State> state_;
};

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// Writes all bytes; errors are returned, not thrown.
awaitable<std::error_code> write_plain(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            kUseTuple);
  (void)n;
  co_return ec;
}

std::string too_late_for_upstream(const char* what) { return what + (" within " + seconds_text(kUpstreamDeadline)); }

// Opens the upstream TCP connection: an IP literal directly, else the resolved addresses in order;
// all of it before the deadline, which watches each socket while it connects.
awaitable<Result<tcp::socket>> connect_upstream(const std::string& target, Deadline& deadline) {
  auto executor = co_await asio::this_coro::executor;
  std::string host;
  std::string port;
  if (!target.empty() && target.front() == '[') {
    auto close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      co_return err("invalid socket address");
    }
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) co_return err("invalid socket address");
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    co_return err("invalid port value");
  }

  std::vector<tcp::endpoint> endpoints;
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(port)));
  } else {
    tcp::resolver resolver(executor);  // getaddrinfo runs on the resolver's own thread
    auto [rec, results] = co_await resolver.async_resolve(host, port, kUseTuple);
    if (deadline.expired()) co_return err(too_late_for_upstream("no connection"));
    if (rec) co_return err(error_text(rec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return err("could not resolve to any address");
  std::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    if (auto oec = open_close_on_exec(socket, endpoint.protocol()); oec) {
      last = oec;
      continue;
    }
    deadline.watch(socket.native_handle());
    auto [cec] = co_await socket.async_connect(endpoint, kUseTuple);
    if (deadline.expired()) co_return err(too_late_for_upstream("no connection"));
    if (!cec) co_return std::move(socket);
    deadline.watch(-1);
    last = cec;
  }
  co_return err(error_text(last));
}

// Relay buffer of one direction: up to four full TLS records of plain text go out together.
constexpr std::size_t kRelayChunk = 64 * 1024;

// After its end has gone out, a connection is not closed at once: what the other side still sends
// is read and dropped until it ends too, for kTunnelLinger at most. Closing it while bytes from the
// other side wait unread, or before more arrive, resets the connection, and the kernel drops
// whatever of the answer is still on its way.
awaitable<void> linger(TlsStream& stream, const std::shared_ptr<TimerService>& timers) {
  Deadline deadline(co_await asio::this_coro::executor, timers, stream.native_handle(), kTunnelLinger);
  try {
    char dropped[kReadChunk];
    while (!deadline.expired() && co_await stream.read_some(dropped, sizeof dropped) > 0) {
    }
  } catch (...) {
  }
  deadline.disarm();
  stream.close();
}

// How a tunnel ends, shared by its two directions. Once one side has ended, everything it sent has
// been relayed and its end is passed on to the other side; from then on what the other side sends
// is read and dropped (the browser's side speaks TLS 1.2, where the end of one side ends the
// connection both ways). Both are closed once the other side has ended too, or kTunnelLinger after
// the first end, or at the first error; only a failed write to a side that has ended is let pass
// (that side may be gone while bytes were still on their way to it).
struct TunnelEnd {
  TunnelEnd(TlsStream& one, TlsStream& other, std::shared_ptr<TimerService> timer_service)
      : a(one), b(other), timers(std::move(timer_service)) {}

  TlsStream& a;
  TlsStream& b;
  std::shared_ptr<TimerService> timers;
  bool ending = false;    // one side has ended
  int finished = 0;       // directions whose source has ended
  std::optional<Deadline> lingering;  // from the first end on

  bool linger_over() const { return lingering && lingering->expired(); }
  // Disarmed before the sockets close, so the deadline never shuts down a reused descriptor.
  void close() {
    if (lingering) lingering->disarm();
    a.close();
    b.close();
  }
};

awaitable<void> pump(TlsStream& from, TlsStream& to, TunnelEnd& end) {
  bool failed = false;
  try {
    std::unique_ptr<char[]> buf;
    for (;;) {
      if (!from.readable_now()) {
        buf.reset();  // an idle tunnel holds no relay buffers
        co_await from.wait_readable();
      }
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(kRelayChunk);
      std::size_t n = co_await from.read_some(buf.get(), kRelayChunk);
      if (n == 0 || end.linger_over()) break;
      if (end.ending) continue;  // the other side has ended: dropped
      n += from.read_buffered(buf.get() + n, kRelayChunk - n);
      try {
        co_await to.write_all(std::string_view(buf.get(), n));
      } catch (...) {
        if (!end.ending) throw;  // the first error ends the whole relay
      }
    }
  } catch (...) {
    failed = true;
  }
  if (!failed) {
    // This side has ended: everything it sent has been relayed, and its end goes on.
    if (!end.ending) {
      // The first end. The other side has the linger to take it and end too; then both sockets
      // are shut down, which ends whatever either direction still waits for.
      end.ending = true;
      end.lingering.emplace(co_await asio::this_coro::executor, end.timers, to.native_handle(), kTunnelLinger);
      end.lingering->watch(to.native_handle(), from.native_handle());
    }
    try {
      co_await to.shutdown_send();
    } catch (...) {
      failed = true;
    }
  }
  if (failed || ++end.finished == 2) end.close();
}

awaitable<Result<void>> tunnel(tcp::socket socket, std::string prebuf, std::string first_line, std::string peer,
                               Shared shared) {
  auto words = split_words(first_line);
  if (words.size() < 2) co_return ok();
  const std::string target = words[1];
  const std::string host = normalize_host(target_host(target));
  const bool blocked = is_blocked(*shared.blocked, host);

  if (auto ec = co_await write_plain(socket, kTunnelEstablished); ec) co_return err(error_text(ec));
  Deadline handshake_deadline(co_await asio::this_coro::executor, shared.timers, socket.native_handle(),
                              kHandshakeDeadline);
  const auto too_slow = [&] { return "TLS handshake not complete within " + seconds_text(kHandshakeDeadline); };

  if (blocked) {
    info("[" + timestamp() + "] BLOCK CONNECT (show page) to " + host + " from " + peer);
    std::optional<TlsStream> client;
    try {
      client.emplace(shared.acceptor.get(), Prebuffered(std::move(socket), std::move(prebuf)), true);
    } catch (const std::exception& e) {
      co_return err(e.what());
    }
    try {
      co_await client->handshake();
    } catch (...) {
      if (handshake_deadline.expired()) co_return err(too_slow());
      co_return ok();  // a browser that refuses the certificate ends here
    }
    try {
      // The browser's request head is read (and dropped) before the answer goes out: a browser
      // that finds an answer waiting before it has sent its request takes the connection for
      // a dead one and gives up instead of showing the page.
      HeadReader request;
      char chunk[kReadChunk];
      for (;;) {
        const std::size_t n = co_await client->read_some(chunk, sizeof chunk);
        if (n == 0 || request.feed(std::string_view(chunk, n))) break;
      }
      if (handshake_deadline.expired()) co_return err("no request within " + seconds_text(kHandshakeDeadline));
      handshake_deadline.disarm();
      const std::string_view page = block_page::html();
      co_await client->write_all(block_page_header(page.size()));
      co_await client->write_all(page);
      co_await client->shutdown_send();
    } catch (...) {
      co_return ok();
    }
    co_await linger(*client, shared.timers);
    co_return ok();
  }

  info("[" + timestamp() + "] ALLOW CONNECT to " + target + " from " + peer);
  std::optional<TlsStream> client;
  try {
    client.emplace(shared.acceptor.get(), Prebuffered(std::move(socket), std::move(prebuf)), true);
    co_await client->handshake();
  } catch (const std::exception& e) {
    if (handshake_deadline.expired()) co_return err(too_slow());
    co_return err(e.what());
  }
  handshake_deadline.disarm();

  // The browser gets the gateway failure page when the real host cannot be reached.
  const auto gateway_failure = [&](const std::string& error) -> awaitable<Result<void>> {
    try {
      co_await client->write_all(gateway_failure_header());
      co_await client->write_all(kGatewayFailureBody);
      co_await client->shutdown_send();
    } catch (...) {
    }
    info("failed to connect to upstream host " + target + ": " + error);
    co_return ok();
  };
  // The real host gets the time the browser gets: the connection and its TLS handshake must be
  // done within kUpstreamDeadline, or a host that never answers would hold the tunnel for good.
  Deadline upstream_deadline(co_await asio::this_coro::executor, shared.timers, -1, kUpstreamDeadline);
  auto upstream_socket = co_await connect_upstream(target, upstream_deadline);
  if (!upstream_socket) co_return co_await gateway_failure(upstream_socket.error());

  std::optional<TlsStream> upstream;
  try {
    upstream.emplace(shared.connector.get(), Prebuffered(std::move(*upstream_socket), {}), false);
    SSL* ssl = upstream->ssl();
    std::error_code ec;
    (void)asio::ip::make_address(host, ec);
    const bool is_ip = !ec;
    if (!is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) throw TlsError(ca::openssl_error_text());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) throw TlsError(ca::openssl_error_text());
  } catch (const std::exception& e) {
    co_return err(e.what());
  }
  try {
    co_await upstream->handshake();
  } catch (const std::exception& e) {
    if (!upstream_deadline.expired()) co_return err(e.what());
  }
  if (upstream_deadline.expired()) co_return co_await gateway_failure(too_late_for_upstream("TLS handshake not complete"));
  upstream_deadline.disarm();

  TunnelEnd end(*client, *upstream, shared.timers);
  co_await (pump(*client, *upstream, end) && pump(*upstream, *client, end));
  co_return ok();
}

awaitable<Result<void>> plain(tcp::socket socket, const std::string& head_text, const std::string& peer,
                              const Shared& shared) {
  std::optional<std::string> value;
  for (const auto& line : lines_of(unicode_lower(head_text))) {
    if (line.starts_with("host:")) {
      value = trim_unicode_space(line.substr(5));
      break;
    }
  }
  if (value) {
    const std::string host = normalize_host(value->substr(0, value->find(':')));
    if (is_blocked(*shared.blocked, host)) {
      if (auto ec = co_await write_plain(socket, plain_block()); ec) co_return err(error_text(ec));
      info("[" + timestamp() + "] BLOCK HTTP to " + host + " from " + peer);
      co_return ok();
    }
  }
  if (auto ec = co_await write_plain(socket, kPlainRefusal); ec) co_return err(error_text(ec));
  info("[" + timestamp() + "] Unhandled plain HTTP from " + peer + ", closing");
  co_return ok();
}

}  // namespace

namespace {

struct Request {
  std::string head_text;  // the head, decoded (invalid UTF-8 replaced)
  std::string prebuf;     // the bytes read past it
};

// Reads the request head. Its reading buffers end with it, so a tunnel that then stays open for
// hours does not keep them.
awaitable<Result<Request>> read_request(tcp::socket& socket, const std::shared_ptr<TimerService>& timers) {
  Deadline deadline(co_await asio::this_coro::executor, timers, socket.native_handle(), kRequestHeadDeadline);
  HeadReader reader;
  char chunk[kReadChunk];
  for (;;) {
    std::memset(chunk, 0, sizeof chunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
    if (deadline.expired()) co_return err("no complete request head within " + seconds_text(kRequestHeadDeadline));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return err("client closed before sending request");
    if (ec) co_return err(error_text(ec));
    if (reader.feed(std::string_view(chunk, n))) break;
  }
  co_return Request{process::decode_utf8_lossy(reader.head()), reader.prebuf()};
}

}  // namespace

awaitable<Result<void>> handle_connection(tcp::socket socket, tcp::endpoint peer_address, Shared shared) {
  const std::string peer = peer_text(peer_address);
  Request request;
  {
    auto read = co_await read_request(socket, shared.timers);
    if (!read) co_return err(read.error());
    request = std::move(*read);
  }
  std::string first_line;
  {
    const auto lines = lines_of(request.head_text);
    if (!lines.empty()) first_line = lines.front();
  }
  if (first_line.size() >= 8 && first_line.starts_with("CONNECT ")) {
    std::string().swap(request.head_text);
    co_return co_await tunnel(std::move(socket), std::move(request.prebuf), first_line, peer, std::move(shared));
  }
  co_return co_await plain(std::move(socket), request.head_text, peer, shared);
}

// ---- the proxy ----

struct Run {
  std::atomic<bool> stop{false};
  std::atomic<bool> listening{false};
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<asio::steady_timer> pause;  // set while the listener pauses after an accept error
  std::uint16_t port = 0;
  bool at_cap = false;  // the cap was reached and told; told again once it is reached anew
};

// The proxy's worker pool: one event loop per thread. A connection stays on the loop it was
// accepted onto (round robin), so its reads, writes and both relay directions run on one thread
// without waking another for every completion.
struct MitmServer::Impl {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next_loop{0};
  std::shared_ptr<ConnectionCount> connections = std::make_shared<ConnectionCount>();

  std::mutex runs_mu;
  std::condition_variable runs_cv;
  std::vector<std::shared_ptr<Run>> runs;

  Impl() {
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*loops.back()));
      // Each loop's reactor (its epoll, event and timer descriptors) now: made lazily, by the
      // first connection accepted onto the loop, it would fail when descriptors run out.
      asio::steady_timer reactor(*loops.back());
    }
    for (auto& loop : loops) threads.emplace_back([io = loop.get()] { io->run(); });
  }
  ~Impl() {
    work.clear();
    for (auto& loop : loops) loop->stop();
    for (auto& t : threads) t.join();
  }

  // The loop of the listeners.
  asio::io_context& listener_loop() { return *loops.front(); }
  // The loop for the next accepted connection.
  asio::io_context& connection_loop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }

  void forget(const std::shared_ptr<Run>& run) {
    std::lock_guard lock(runs_mu);
    std::erase(runs, run);
    runs_cv.notify_all();
  }
  bool any_listening() {
    std::lock_guard lock(runs_mu);
    for (auto& r : runs) {
      if (r->listening.load() && !r->stop.load()) return true;
    }
    return false;
  }
};

namespace {

void emit_running(EventBus* events, bool value) {
  if (!events) return;
  (void)events->emit("mitm_server_running", Json(value));  // a failure to tell is ignored
}

awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer, Shared shared, Counted counted) {
  (void)counted;  // held until the connection ends
  try {
    auto result = co_await handle_connection(std::move(socket), peer, std::move(shared));
    if (!result) info("connection error: " + result.error());
  } catch (const std::exception& e) {
    info(std::string("connection error: ") + e.what());
  }
}

// The pause after a failed accept. Ends early when the run is stopped.
awaitable<void> pause_after_accept_error(const std::shared_ptr<Run>& run, const std::shared_ptr<TimerService>& timers) {
  auto pause = std::make_shared<asio::steady_timer>(*run->strand);
  TimerService::TimerId id = 0;
  if (timers) {
    pause->expires_at(asio::steady_timer::time_point::max());
    auto strand = *run->strand;
    id = timers->call_after(kAcceptErrorPause, [pause, strand] { asio::post(strand, [pause] { pause->cancel(); }); });
  } else {
    pause->expires_after(kAcceptErrorPause);
  }
  run->pause = pause;
  if (!run->stop.load()) co_await pause->async_wait(kUseTuple);
  run->pause.reset();
  if (timers) timers->cancel(id);
}

awaitable<void> accept_loop(MitmServer::Impl& impl, std::shared_ptr<Run> run, Shared shared,
                            std::shared_ptr<TimerService> timers, std::shared_ptr<DescriptorBudget> budget) {
  for (;;) {
    // accept4 instead of asio's accept, for a close-on-exec connection (see open_close_on_exec).
    auto [ec] = co_await run->acceptor->async_wait(tcp::acceptor::wait_read, kUseTuple);
    tcp::socket socket(impl.connection_loop());
    if (!ec) {
      const int fd = ::accept4(run->acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) continue;
        ec = std::error_code(errno, std::system_category());
      } else {
        socket.assign(run->acceptor->local_endpoint(ec).protocol(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    if (ec && !run->stop.load()) {
      info("accept error: " + error_text(ec));
      // Out of descriptors and the like: a short pause instead of a busy loop flooding the log.
      co_await pause_after_accept_error(run, timers);
      if (!run->stop.load()) continue;
    }
    if (run->stop.load()) {
      info("Proxy shutdown requested; closing listener.");
      std::error_code ignored;
      if (!ec) socket.close(ignored);
      break;
    }
    auto share = budget->take(kDescriptorsPerConnection, Holder::Proxy);
    if (!share) {
      // Closed at once: what would hold its descriptor belongs to the rest of the application.
      if (!run->at_cap) {
        run->at_cap = true;
        log::warn(kTarget, "Proxy connection limit reached (" + std::to_string(impl.connections->value.load()) +
                               " connections open): " + budget->usage() +
                               "; new connections are closed until others end");
      }
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    run->at_cap = false;
    Counted counted(impl.connections, std::move(*share));
    std::error_code pec;
    tcp::endpoint peer = socket.remote_endpoint(pec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connection_task(std::move(socket), peer, shared, std::move(counted)), asio::detached);
  }
  info("Proxy stopped");
  std::error_code ignored;
  run->acceptor->close(ignored);
  run->listening.store(false);
}

}  // namespace

MitmServer::MitmServer(Config config, ca::LeafStore& leaf)
    : config_(std::move(config)), leaf_(leaf), impl_(std::make_shared<Impl>()) {}

MitmServer::~MitmServer() {
  stop(nullptr);
  std::unique_lock lock(impl_->runs_mu);
  impl_->runs_cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->runs.empty(); });
  lock.unlock();
  impl_.reset();
}

std::size_t MitmServer::open_connections() const { return impl_->connections->value.load(); }

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(connection_descriptors(descriptor_limit, Holder::Proxy) / kDescriptorsPerConnection);
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kDescriptorLimit;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kDescriptorLimit : std::min<rlim_t>(limit.rlim_max, kDescriptorLimit);
  if (limit.rlim_cur < wanted) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      info("open file limit raised from " + std::to_string(before) + " to " + std::to_string(wanted));
    } else {
      limit.rlim_cur = before;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? kDescriptorLimit : static_cast<std::uint64_t>(limit.rlim_cur);
}

Result<void> MitmServer::start(EventBus* events, const std::vector<std::string>& domains, bool wait_until_stopped) {
  auto run = std::make_shared<Run>();
  max_connections_.store(connection_cap(raise_descriptor_limit()));
  {
    // A stopped listener that has not closed yet still holds the port: let it finish first.
    std::unique_lock lock(impl_->runs_mu);
    impl_->runs_cv.wait_for(lock, std::chrono::seconds(2), [&] {
      for (auto& r : impl_->runs) {
        if (r->stop.load()) return false;
      }
      return true;
    });
    impl_->runs.push_back(run);
  }
  running_.store(true);

  const std::string address_text = config_.address + ":" + std::to_string(config_.port);
  auto fail = [&](const std::string& text) -> Result<void> {
    log::error(kTarget, "proxy exited with error: " + text);
    impl_->forget(run);
    // A failed start leaves the flag as the listeners that still run say.
    bool still = impl_->any_listening();
    if (!still && running_.exchange(false)) emit_running(events, false);
    return err(text);
  };

  auto blocked = std::make_shared<BlockedSet>(domains.begin(), domains.end());
  auto leaf = leaf_.snapshot();
  if (!leaf.cert_pem || !leaf.key_pem) return fail("Missing certificate or private key");
  auto acceptor = make_acceptor(*leaf.cert_pem, *leaf.key_pem);
  if (!acceptor) return fail(acceptor.error());
  auto connector = make_connector();
  if (!connector) return fail(connector.error());

  run->strand.emplace(asio::make_strand(impl_->listener_loop()));
  run->acceptor.emplace(*run->strand);
  std::error_code ec;
  bool bound = false;
  auto address = asio::ip::make_address(config_.address, ec);
  if (!ec) {
    tcp::endpoint endpoint(address, config_.port);
    ec = open_close_on_exec(*run->acceptor, endpoint.protocol());
    // Never blocks in accept4 when a connection went away between readiness and accepting.
    if (!ec) run->acceptor->native_non_blocking(true, ec);
    if (!ec) run->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) run->acceptor->bind(endpoint, ec);
    if (!ec) run->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    bound = !ec;
    if (!bound) {
      std::error_code ignored;
      run->acceptor->close(ignored);
    }
  }
  if (!bound) return fail("bind to " + address_text);
  run->port = run->acceptor->local_endpoint(ec).port();

  if (run->stop.load()) {
    // Stopped while preparing: close without serving.
    impl_->forget(run);
    info("Proxy stopped");
    return ok();
  }
  run->listening.store(true);
  bound_port_.store(run->port);
  info("Proxy listening on " + address_text);
  running_.store(true);
  emit_running(events, true);

  Shared shared{blocked, std::move(acceptor).value(), std::move(connector).value(), config_.timers};
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The I/O threads never hold the last reference to Impl: the destructor waits for every run to
  // be forgotten before it lets Impl go.
  Impl* impl = impl_.get();
  auto budget = config_.budget ? config_.budget : process_descriptor_budget();
  asio::co_spawn(*run->strand, accept_loop(*impl_, run, std::move(shared), config_.timers, std::move(budget)),
                 [done, impl, run](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       log::error(kTarget, std::string("proxy accept loop failed: ") + x.what());
                     } catch (...) {
                     }
                   }
                   impl->forget(run);
                   done->set_value();
                 });
  if (wait_until_stopped) finished.wait();
  return ok();
}

void MitmServer::stop(EventBus* events) {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(impl_->runs_mu);
    runs = impl_->runs;
    for (auto& r : runs) r->stop.store(true);
  }
  running_.store(false);
  for (auto& r : runs) {
    if (!r->listening.load()) continue;
    // Wake the accept loop with one connection (200 ms at most) so it sees the stop flag.
    try {
      asio::io_context wake_io;
      tcp::socket wake(wake_io);
      asio::steady_timer limit(wake_io, std::chrono::milliseconds(200));
      limit.async_wait([&](std::error_code e) {
        if (!e) {
          std::error_code ignored;
          wake.close(ignored);
        }
      });
      wake.async_connect(tcp::endpoint(asio::ip::make_address(config_.address), r->port),
                         [&](std::error_code) { limit.cancel(); });
      wake_io.run();
    } catch (...) {
    }
    // And cancel the pending accept (or the pause after a failed one), should the wake
    // connection not get through.
    asio::post(*r->strand, [r] {
      std::error_code ignored;
      if (r->acceptor) r->acceptor->cancel(ignored);
      if (r->pause) r->pause->cancel();
    });
  }
  emit_running(events, false);
}

bool MitmServer::is_running(EventBus* events) {
  bool value = running_.load();
  emit_running(events, value);
  return value;
}

MitmServer& process_server() {
  static MitmServer server;
  return server;
}

namespace {

class Proxy final : public tarnwell_lib::InterceptingProxy {
 public:
  explicit Proxy(MitmServer& server) : server_(server) {}
  void run(AppContext& app, std::vector<std::string> domains) override {
    // Returns once the proxy listens (or failed): a worker thread is not held for the proxy's
    // lifetime, and the runtime never waits for a listening proxy when it shuts down.
    // Hosts are compared lower-cased and in ASCII form: the entries take the same form.
    (void)server_.start(app.events.get(), ca::blocked_domain_keys(domains), false);
  }
  void stop(AppContext& app) override { server_.stop(app.events.get()); }
  bool is_running(AppContext& app) override { return server_.is_running(app.events.get()); }

 private:
  MitmServer& server_;
};

}  // namespace

std::shared_ptr<tarnwell_lib::InterceptingProxy> make_intercepting_proxy(MitmServer& server) {
  return std::make_shared<Proxy>(server);
}

}  // namespace tarnwell_lib::script::test_mitm
