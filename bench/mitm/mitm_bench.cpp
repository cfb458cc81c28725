// The pieces of the intercepting proxy benchmark, one program with sub-commands; bench/mitm/run.sh
// starts each as its own process so the proxy's resident memory is its own.
//
//   bench-mitm pki DIR
//       A test root made now (RSA 2048) and, signed by it: the proxy's leaf (key and request from
//       script::ca for blocked.test, www.blocked.test and localhost, the relayed host) and the origin's certificate (localhost).
//       Also mitmproxy's CA file (key + certificate) and the block page. Nothing is kept.
//   The origin is nginx (bench/mitm/run.sh): GET /page answers the block page and closes, GET
//   /small 16 bytes, GET /big the large file, POST /sink takes any body. Keep-alive.
//   bench-mitm proxy DIR PORT
//       The intercepting proxy on 127.0.0.1:PORT blocking blocked.test, with the leaf from DIR.
//       Prints "ready", runs until standard input closes. Set SSL_CERT_FILE to DIR/root.pem so
//       it trusts the origin.
//   bench-mitm handshakes PROXY HOST PORT ROOT CONNECTIONS SECONDS
//       New connections back to back on CONNECTIONS threads: (CONNECT through 127.0.0.1:PROXY
//       unless PROXY is 0,) TLS handshake with SNI HOST and verification against ROOT, GET /page,
//       read to the end. Prints {"per_second", "done", "errors", "protocol", "cipher"}.
//   bench-mitm throughput PROXY HOST PORT ROOT MIB up|down
//       One tunnel; times MIB MiB sent (POST /sink) or received (GET /big, which must be MIB MiB)
//       after the handshake. Prints {"mib_per_second", "protocol", "cipher"}.
//   bench-mitm idle PROXY HOST PORT ROOT COUNT
//       Opens COUNT tunnels (handshake and one small request each) and leaves them idle. Prints
//       "open", waits for a line on standard input, closes them all, prints "closed", waits for
//       standard input to close.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "script/block_page.hpp"
#include "script/ca/keypair.hpp"
#include "script/ca/leaf_store.hpp"
#include "script/test_mitm.hpp"
#include "support/tls.hpp"

namespace fs = std::filesystem;
using namespace tarnwell_lib;
namespace mt = tarnwell_lib::script::test_mitm;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::string queued;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    queued += std::string(" ") + buf;
  }
  std::cerr << "bench-mitm: " << what << queued << std::endl;
  std::exit(1);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) die("cannot write " + p.string());
}

// ---- pki ----

int pki(const fs::path& dir) {
  fs::create_directories(dir);
  // RSA, as mitmproxy's own CA file expects.
  tarnwell_test::TestCa root("Tarnwell Bench Root", tarnwell_test::KeyKind::Rsa, 30);

  // The proxy's leaf: the same key and request the application makes, signed by the root.
  auto pair = script::ca::macos_only::make_key_csr({"blocked.test", "www.blocked.test", "localhost"});
  if (!pair) die("make_key_csr: " + pair.error());
  const std::string leaf = root.sign_csr(pair->csr_pem, -1, 30);
  if (leaf.empty()) die("request");
  const auto origin = root.issue({"localhost"}, 30);

  spit(dir / "root.pem", root.cert_pem());
  spit(dir / "leaf.crt", leaf);
  spit(dir / "leaf.key", pair->key_pem);
  spit(dir / "origin.crt", origin.cert_pem);
  spit(dir / "origin.key", origin.key_pem);
  fs::create_directories(dir / "mitmproxy");
  spit(dir / "mitmproxy" / "mitmproxy-ca.pem", root.key_pem() + root.cert_pem());
  spit(dir / "block.html", std::string(script::block_page::html()));
  for (const char* f : {"leaf.key", "origin.key"}) fs::permissions(dir / f, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir / "mitmproxy" / "mitmproxy-ca.pem", fs::perms::owner_read | fs::perms::owner_write);
  return 0;
}

// ---- proxy ----

int proxy(const fs::path& dir, std::uint16_t port) {
  // As in the application: records go to logs.log in the log folder.
  log::configure({.log_dir = dir / "proxy-logs", .to_stdout = false, .forward = {}, .now = {}});
  script::ca::LeafStore leaf;
  leaf.replace(slurp(dir / "leaf.crt"), slurp(dir / "leaf.key"));
  mt::MitmServer server(mt::Config{"127.0.0.1", port}, leaf);
  auto started = server.start(nullptr, {"blocked.test"}, false);
  if (!started) die("proxy: " + started.error());
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop(nullptr);
  return 0;
}

// ---- TLS helpers ----

// Reads a request head through TLS into `buf` (bytes after it stay in `buf`); false at the end.
bool read_head(SSL* ssl, std::string& buf, std::string& head) {
  for (;;) {
    auto at = buf.find("\r\n\r\n");
    if (at != std::string::npos) {
      head = buf.substr(0, at + 4);
      buf.erase(0, at + 4);
      return true;
    }
    char chunk[16384];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ssl_write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t content_length(const std::string& head) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// ---- clients ----

struct Target {
  std::uint16_t proxy = 0;
  std::string host;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
};

// One connection: TCP (and CONNECT when through the proxy) and a verified TLS handshake.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

bool open_conn(const Target& t, Conn& c, std::string* error) {
  c.fd = tarnwell_test::connect_loopback(t.proxy ? t.proxy : t.port);
  if (c.fd < 0) {
    *error = "connect";
    return false;
  }
  if (t.proxy) {
    const std::string authority = t.host + ":" + std::to_string(t.port);
    if (!tarnwell_test::send_all(c.fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) {
      *error = "send CONNECT";
      return false;
    }
    std::string reply;
    while (reply.find("\r\n\r\n") == std::string::npos) {
      char buf[512];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *error = "CONNECT reply";
        return false;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
    if (!reply.starts_with("HTTP/1.1 200") && !reply.starts_with("HTTP/1.0 200")) {
      *error = "CONNECT refused: " + reply.substr(0, reply.find('\r'));
      return false;
    }
  }
  c.ssl = SSL_new(t.ctx);
  SSL_set_fd(c.ssl, c.fd);
  SSL_set_tlsext_host_name(c.ssl, t.host.c_str());
  SSL_set1_host(c.ssl, t.host.c_str());
  if (SSL_connect(c.ssl) != 1) {
    *error = "handshake";
    ERR_clear_error();
    return false;
  }
  return true;
}

SSL_CTX* client_ctx(const std::string& root) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, root.c_str(), nullptr) != 1) die("root");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Every connection is a full handshake, as a browser's first visit.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // BENCH_CLIENT_CIPHERS: the TLS 1.2 suites the client offers (a diagnostic run), else OpenSSL's.
  if (const char* ciphers = std::getenv("BENCH_CLIENT_CIPHERS"); ciphers && *ciphers) {
    if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) die("cipher list");
  }
  return ctx;
}

Target target_from(char** argv) {
  Target t;
  t.proxy = static_cast<std::uint16_t>(std::atoi(argv[0]));
  t.host = argv[1];
  t.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  t.ctx = client_ctx(argv[3]);
  return t;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int handshakes(const Target& t, int threads, double seconds) {
  std::atomic<long> done{0}, errors{0};
  std::atomic<bool> stop{false};
  std::string protocol, cipher, first_error;
  std::mutex mu;
  std::vector<std::thread> workers;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        Conn c;
        std::string error;
        bool ok = open_conn(t, c, &error);
        if (ok) {
          ok = ssl_write_all(c.ssl, "GET /page HTTP/1.1\r\nHost: " + t.host + "\r\nConnection: close\r\n\r\n");
          std::string reply;
          char buf[16384];
          int n;
          while (ok && (n = SSL_read(c.ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
          ERR_clear_error();
          ok = ok && reply.find("\r\n\r\n") != std::string::npos &&
               (reply.starts_with("HTTP/1.1 403") || reply.starts_with("HTTP/1.1 200"));
          if (!ok) error = "answer: " + reply.substr(0, reply.find('\r'));
          if (ok) {
            std::lock_guard lock(mu);
            if (protocol.empty()) {
              protocol = SSL_get_version(c.ssl);
              cipher = SSL_get_cipher_name(c.ssl);
            }
          }
        }
        if (stop.load(std::memory_order_relaxed)) break;
        if (ok) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          errors.fetch_add(1, std::memory_order_relaxed);
          std::lock_guard lock(mu);
          if (first_error.empty()) first_error = error;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& w : workers) w.join();
  std::printf("{\"per_second\": %.1f, \"done\": %ld, \"errors\": %ld, \"protocol\": %s, \"cipher\": %s, "
              "\"first_error\": %s}\n",
              static_cast<double>(done.load()) / elapsed, done.load(), errors.load(), json_text(protocol).c_str(),
              json_text(cipher).c_str(), json_text(first_error).c_str());
  return 0;
}

int throughput(const Target& t, std::size_t mib, bool up) {
  Conn c;
  std::string error;
  if (!open_conn(t, c, &error)) die("throughput: " + error);
  const std::size_t total = mib << 20;
  std::string buf;
  std::string head;
  auto started = std::chrono::steady_clock::now();
  if (up) {
    if (!ssl_write_all(c.ssl, "POST /sink HTTP/1.1\r\nHost: " + t.host + "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"))
      die("write");
    const std::string block(1 << 16, 'y');
    for (std::size_t left = total; left > 0;) {
      std::size_t k = std::min(left, block.size());
      if (!ssl_write_all(c.ssl, std::string_view(block.data(), k))) die("write body");
      left -= k;
    }
    if (!read_head(c.ssl, buf, head) || !head.starts_with("HTTP/1.1 200")) die("sink answer");
  } else {
    if (!ssl_write_all(c.ssl, "GET /big HTTP/1.1\r\nHost: " + t.host + "\r\n\r\n")) die("write");
    if (!read_head(c.ssl, buf, head) || !head.starts_with("HTTP/1.1 200")) die("answer");
    if (content_length(head) != total) die("/big is not " + std::to_string(mib) + " MiB");
    std::size_t got = buf.size();
    static char chunk[1 << 16];
    while (got < total) {
      int n = SSL_read(c.ssl, chunk, sizeof chunk);
      if (n <= 0) die("body cut short");
      got += static_cast<std::size_t>(n);
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("{\"mib_per_second\": %.1f, \"protocol\": %s, \"cipher\": %s}\n", static_cast<double>(mib) / elapsed,
              json_text(SSL_get_version(c.ssl)).c_str(), json_text(SSL_get_cipher_name(c.ssl)).c_str());
  return 0;
}

int idle(const Target& t, int count) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Conn>();
    std::string error;
    if (!open_conn(t, *c, &error)) die("idle tunnel " + std::to_string(i) + ": " + error);
    std::string buf, head;
    if (!ssl_write_all(c->ssl, "GET /small HTTP/1.1\r\nHost: " + t.host + "\r\n\r\n") || !read_head(c->ssl, buf, head))
      die("idle tunnel request");
    while (buf.size() < 16) {
      char chunk[64];
      int n = SSL_read(c->ssl, chunk, sizeof chunk);
      if (n <= 0) die("idle tunnel body");
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    conns.push_back(std::move(c));
  }
  std::cout << "open" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  for (auto& c : conns) SSL_shutdown(c->ssl);
  conns.clear();
  std::cout << "closed" << std::endl;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "pki" && argc == 3) return pki(argv[2]);
  if (cmd == "proxy" && argc == 4) return proxy(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (cmd == "handshakes" && argc == 8) return handshakes(target_from(argv + 2), std::atoi(argv[6]), std::atof(argv[7]));
  if (cmd == "throughput" && argc == 8)
    return throughput(target_from(argv + 2), std::strtoull(argv[6], nullptr, 10), std::string(argv[7]) == "up");
  if (cmd == "idle" && argc == 7) return idle(target_from(argv + 2), std::atoi(argv[6]));
  std::cerr << "usage: see the top of bench/mitm/mitm_bench.cpp\n";
  return 2;
}
