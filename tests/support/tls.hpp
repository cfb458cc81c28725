// TLS pieces for tests and benchmarks (library tarnwell_test_tls): a root made at run time, the
// certificates it signs, and loopback sockets. The proxy and trust tests and bench/mitm use them;
// the PAC and integration tests take their loopback ports from here.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell_test {

struct KeyAndCert {
  std::string key_pem;
  std::string cert_pem;
};

enum class KeyKind { Ec, Rsa };

std::string pem_of(X509* cert);
// The private key as PKCS#8 PEM.
std::string pem_of(EVP_PKEY* key);

class TestCa {
 public:
  // A self-signed root (EC P-256 or RSA 2048) valid from an hour ago for `days` days.
  explicit TestCa(const std::string& name = "Tarnwell Test Root", KeyKind kind = KeyKind::Ec, long days = 365);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  std::string key_pem() const { return pem_of(key_); }
  // Signs a request: subject and subjectAltName taken from it, valid from `not_before_days` to
  // `not_after_days` days from now. Error: empty text.
  std::string sign_csr(const std::string& csr_pem, long not_before_days = -1, long not_after_days = 30) const;
  // A new RSA 2048 key and a server certificate for the names (IP literals become IP names; the
  // first is the common name).
  KeyAndCert issue(const std::vector<std::string>& names, long not_after_days = 30) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string cert_pem_;
};

// A port of 127.0.0.1 that was free a moment ago: bound, then closed, so nothing listens on it.
std::uint16_t unused_loopback_port();
// A TCP connection to 127.0.0.1:port with Nagle off (one write, one segment); -1 on failure.
// `receive_buffer` (bytes, when not 0) is set before connecting, so the window it opens is that small.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);
// Sends every byte (no SIGPIPE); false when the connection failed first.
bool send_all(int fd, std::string_view bytes);
// Waits until the socket has something to read or has ended; false after a safety limit of 20 s,
// so a broken server fails the test instead of hanging it.
bool wait_readable(int fd);
// Reads until end of stream (or the safety limit without any byte).
std::string read_to_end(int fd);
// Reads n bytes, fewer at the end of stream (or the safety limit).
std::string read_exactly(int fd, std::size_t n);

}  // namespace tarnwell_test
