// The intercepting proxy on 127.0.0.1:50000. Browsers reach it (through the proxy
// auto-configuration script) for the blocked hosts; a tunnel to a blocked host gets the block page
// inside TLS with the leaf certificate, any other tunnel is relayed to its real server, plain
// HTTP gets a short 403 (blocked) or an empty 502.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capabilities/blocking.hpp"
#include "clock.hpp"
#include "events.hpp"
#include "result.hpp"
#include "script/ca/leaf_store.hpp"
#include "script/descriptor_budget.hpp"

namespace tarnwell_lib::script::test_mitm {

inline constexpr const char* kTarget = "tarnwell_lib::script::test_mitm";
inline constexpr std::uint16_t kDefaultPort = 50000;

// ---- wire texts ----
inline constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kPlainRefusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kGatewayFailureBody =
    "<html><body><h1>502 Bad Gateway</h1><p>Failed to connect to upstream.</p></body></html>";
inline constexpr std::string_view kPlainBlockBody = "<html><body><h1>Blocked</h1></body></html>";
std::string block_page_header(std::size_t length);
std::string gateway_failure_header();
std::string plain_block();

// The local date and time, "2026-03-01 14:05:09".
std::string timestamp();

// ---- request head ----
inline constexpr std::size_t kHeadLimit = 65536;
inline constexpr std::size_t kReadChunk = 1024;

// Collects a request head from successive reads. Each feed() looks for the CR LF CR LF terminator
// only in the bytes that could complete it (the new bytes and the three before them).
class HeadReader {
 public:
  HeadReader();
  // Adds one read; true when reading should stop (terminator seen, or more than kHeadLimit held).
  bool feed(std::string_view bytes);
  // The head (through the first terminator, or everything) and the bytes behind it.
  std::string head() const;
  std::string prebuf() const;

 private:
  std::string buf_;
  std::size_t terminator_ = std::string::npos;
};

// Lower-cased (Unicode), one trailing dot removed: how a host is compared with the blocked set.
std::string normalize_host(std::string_view host);
// The host part of a CONNECT target ("Example.com:443" -> "Example.com", "[::1]:443" -> "::1"),
// not normalised.
std::string target_host(std::string_view target);

using BlockedSet = std::unordered_set<std::string>;
// An entry d blocks the host d and every host ending in "." + d. `host` must be normalised.
bool is_blocked(const BlockedSet& blocked, std::string_view host);

// ---- TLS profiles ----
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

inline constexpr const char* kAcceptorCiphers =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:"
    "EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:"
    "AES256-SHA:DES-CBC3-SHA:!DSS";
inline constexpr const char* kConnectorCiphers = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// The server context for the browsers' side (leaf certificate only, TLS 1.3 off, ffdhe2048).
// Error: OpenSSL's text.
Result<std::shared_ptr<SSL_CTX>> make_acceptor(const std::string& cert_pem, const std::string& key_pem);
// The client context for real servers (default trust store, peer verification).
Result<std::shared_ptr<SSL_CTX>> make_connector();

// ---- the proxy ----
// Every tunnel holds two descriptors, and desktop sessions start programs with a soft limit of
// 1,024 open files. A start raises the process's soft limit to this (or to the hard limit, when
// lower); it never lowers it. Answers the soft limit then in force (kDescriptorLimit when it is
// unlimited or cannot be read).
inline constexpr std::uint64_t kDescriptorLimit = 65536;
std::uint64_t raise_descriptor_limit();

// After a failed accept (out of descriptors and the like) the listener waits this long before it
// tries again, instead of spinning on the same error and flooding the log.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// Connections that hold descriptors without getting anywhere are dropped: the whole request head
// must arrive within kRequestHeadDeadline of the accept, and a tunnel's TLS handshake with the
// browser (for a blocked host also the browser's request inside it) within kHandshakeDeadline of
// the tunnel reply. An established tunnel that relays has no time limit, however idle.
inline constexpr std::chrono::seconds kRequestHeadDeadline{30};
inline constexpr std::chrono::seconds kHandshakeDeadline{30};

// Once one side of a tunnel has ended, what it sent is relayed and its end passed on; what the
// other side sends from then on is read and dropped, and both are closed once that side has ended
// too, or this long after the first end. Closed at once, a connection the browser is still writing
// to would be reset, and the end of the answer still on its way to the browser lost. The block
// page's connection ends the same way after the page.
inline constexpr std::chrono::seconds kTunnelLinger{5};

// The proxy never holds so many connections that the rest of the application runs out of
// descriptors (store saves, page loads, sign-in): its connections take two descriptors each (a
// relayed tunnel holds two) from the descriptor budget it shares with the PAC server, which keeps
// a reserve free for everything else and leaves the PAC server its own few. Connections beyond
// the budget are closed at once. The most it holds:
std::size_t connection_cap(std::uint64_t descriptor_limit);
inline constexpr std::uint64_t kDescriptorsPerConnection = 2;

// An allowed host's server gets the browser's time too: the upstream connection (name resolution
// included) and its TLS handshake must be done within this, or the browser gets the gateway
// failure page.
inline constexpr std::chrono::seconds kUpstreamDeadline{30};

struct Config {
  std::string address = "127.0.0.1";
  std::uint16_t port = kDefaultPort;  // 0: an ephemeral port (tests); see MitmServer::port()
  // Times the pause after a failed accept and the deadlines of a connection; null: the proxy's own
  // steady timers. Tests pass a ManualClock.
  std::shared_ptr<TimerService> timers = nullptr;
  // Where connections take their descriptors from; null: the process's budget.
  std::shared_ptr<DescriptorBudget> budget = nullptr;
};

// One proxy slot: the running flag, the listeners of its runs and the I/O threads their
// connections use. The application uses process_server(); tests make their own.
class MitmServer {
 public:
  explicit MitmServer(Config config = {}, ca::LeafStore& leaf = ca::in_memory_store());
  ~MitmServer();
  MitmServer(const MitmServer&) = delete;
  MitmServer& operator=(const MitmServer&) = delete;

  // Starts a run: returns the error text when it cannot start (also logged at Error). With
  // `wait_until_stopped` it returns only once the listener has closed after a stop; without, as
  // soon as it listens (the accept loop and the connections run on the proxy's own I/O threads).
  // `events` may be null.
  Result<void> start(EventBus* events, const std::vector<std::string>& domains, bool wait_until_stopped = true);
  // Ends the listening side; connections in progress run to their own end.
  void stop(EventBus* events);
  // The running flag; also emits `mitm_server_running` with it.
  bool is_running(EventBus* events);
  bool running_flag() const { return running_.load(); }
  // The port the newest listener is bound to (the configured one once bound); 0 before.
  std::uint16_t port() const { return bound_port_.load(); }
  // Connection tasks still running.
  std::size_t open_connections() const;
  // The most connections the newest run can hold at once (connection_cap of the limit at its
  // start).
  std::size_t max_connections() const { return max_connections_.load(); }

  struct Impl;

 private:
  Config config_;
  ca::LeafStore& leaf_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<std::size_t> max_connections_{0};
  std::shared_ptr<Impl> impl_;
};

MitmServer& process_server();

// The bridge's `start_mitm` / `stop_mitm` / `is_mitm_server_running` on a proxy slot.
std::shared_ptr<tarnwell_lib::InterceptingProxy> make_intercepting_proxy(MitmServer& server = process_server());

}  // namespace tarnwell_lib::script::test_mitm
