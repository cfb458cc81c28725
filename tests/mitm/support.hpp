// Test pieces for the leaf certificate and the intercepting proxy: an in-process signing backend, a
// local TLS origin, a TLS client over a plain socket, private folders and a log capture; the test
// CA made at run time comes from tests/support/tls.hpp.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/support.hpp"
#include "log.hpp"
#include "support/log_capture.hpp"
#include "support/tls.hpp"

namespace mitm_test {

namespace fs = std::filesystem;

// ---- files, folders, environment (tests/foundation/support.hpp) ----
using tarnwell_test::read_file;
using tarnwell_test::ScopedEnv;
using tarnwell_test::TempDir;
using tarnwell_test::write_file;

using tarnwell_test::LogCapture;

using tarnwell_test::eventually;

// ---- certificates and sockets (tests/support/tls.hpp) ----
using tarnwell_test::connect_loopback;
using tarnwell_test::read_exactly;
using tarnwell_test::read_to_end;
using tarnwell_test::KeyAndCert;
using tarnwell_test::send_all;
using tarnwell_test::TestCa;
using tarnwell_test::unused_loopback_port;
using tarnwell_test::wait_readable;


// A TLS client over an already connected socket, trusting one root; memory BIOs so the first
// flight can be sent together with other bytes.
class TlsClient {
 public:
  struct Options {
    std::string root_pem;
    std::string host;               // SNI and name check; empty: neither
    int min_version = 0;            // e.g. TLS1_3_VERSION
    int max_version = 0;
    std::string cipher_list;        // TLS 1.2 suites; empty: OpenSSL's default
  };
  TlsClient(int fd, Options options);
  ~TlsClient();
  // Sends `prefix` and the ClientHello in one write when prefix is not empty, then reads
  // `skip_reply` bytes of plain reply before the handshake goes on. False on failure (see error()).
  bool handshake(const std::string& prefix = {}, std::size_t skip_reply = 0, std::string* skipped = nullptr);
  bool write(const std::string& data);
  // Everything until close notification or end of stream.
  std::string read_to_end();
  // Like read_to_end, while sending `chunk` every `every` (as a browser's HTTP/2 window updates
  // and pings do); a send that fails once the other side has gone is left at that.
  std::string read_to_end_writing(const std::string& chunk, std::chrono::milliseconds every);
  std::string read_some();
  SSL* ssl() { return ssl_; }
  const std::string& error() const { return error_; }

 private:
  bool pump_out();
  bool pump_in();
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string error_;
};

// n bytes of lower-case letters in a fixed pattern.
std::string pattern_bytes(std::size_t n);

// A TLS origin on 127.0.0.1: answers each request with 200 and the request body echoed back (a
// request for /bytes/N with N bytes instead), then ends its side as a careful server does: a close
// notification, the end of its TCP write side, and whatever still comes read and dropped until
// the other side closes too. One that holds open instead reads and drops whatever comes and never
// closes its side (until it is destroyed), whatever the client does.
class TlsOrigin {
 public:
  explicit TlsOrigin(const KeyAndCert& identity, bool hold_open = false);
  ~TlsOrigin();
  std::uint16_t port() const { return port_; }

 private:
  void serve(int fd);
  SSL_CTX* ctx_ = nullptr;
  bool hold_open_ = false;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::condition_variable stopped_;
  std::vector<int> open_;  // connections being served
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// The backend's certificate signing on 127.0.0.1 (cpp-httplib): checks the bearer token,
// verifies the request's signature and signs it with the CA. `reply` overrides the answer.
class FakeBackend {
 public:
  struct Reply {
    int status;
    std::string body;
  };
  FakeBackend(const TestCa& ca, std::string token);
  ~FakeBackend();
  std::string base_url() const;
  void set_reply(std::optional<Reply> reply);
  void set_validity(long not_before_days, long not_after_days);
  int requests() const;
  std::string last_body() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mitm_test
