#include "support.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>


#include "json.hpp"

namespace mitm_test {

// ---- TLS client ----

TlsClient::TlsClient(int fd, Options options) : fd_(fd) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (options.min_version) SSL_CTX_set_min_proto_version(ctx_, options.min_version);
  if (options.max_version) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  if (!options.cipher_list.empty()) SSL_CTX_set_cipher_list(ctx_, options.cipher_list.c_str());
  BIO* bio = BIO_new_mem_buf(options.root_pem.data(), static_cast<int>(options.root_pem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), root);
  X509_free(root);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  if (!options.host.empty()) {
    SSL_set_tlsext_host_name(ssl_, options.host.c_str());
    SSL_set1_host(ssl_, options.host.c_str());
  }
  SSL_set_connect_state(ssl_);
}

TlsClient::~TlsClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool TlsClient::pump_out() {
  char* data = nullptr;
  long len = BIO_get_mem_data(wbio_, &data);
  if (len > 0) {
    send_all(fd_, std::string(data, static_cast<std::size_t>(len)));
    (void)BIO_reset(wbio_);
  }
  return true;
}

bool TlsClient::pump_in() {
  if (!wait_readable(fd_)) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  BIO_write(rbio_, buf, static_cast<int>(n));
  return true;
}

bool TlsClient::handshake(const std::string& prefix, std::size_t skip_reply, std::string* skipped) {
  bool first = true;
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    if (first && !prefix.empty()) {
      char* data = nullptr;
      long len = BIO_get_mem_data(wbio_, &data);
      send_all(fd_, prefix + std::string(data, static_cast<std::size_t>(std::max(0L, len))));
      (void)BIO_reset(wbio_);
      std::string reply = read_exactly(fd_, skip_reply);
      if (skipped) *skipped = reply;
    } else {
      pump_out();
    }
    first = false;
    if (r == 1) return true;
    int code = SSL_get_error(ssl_, r);
    if (code != SSL_ERROR_WANT_READ) {
      char buf[256];
      unsigned long e = ERR_get_error();
      ERR_error_string_n(e, buf, sizeof buf);
      error_ = e ? buf : "handshake failed";
      return false;
    }
    if (!pump_in()) {
      error_ = "end of stream during handshake";
      return false;
    }
  }
}

bool TlsClient::write(const std::string& data) {
  if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) return false;
  return pump_out();
}

std::string TlsClient::read_some() {
  char buf[65536];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return {};
    pump_out();
    if (!pump_in()) return {};
  }
}

std::string TlsClient::read_to_end_writing(const std::string& chunk, std::chrono::milliseconds every) {
  using clock = std::chrono::steady_clock;
  std::string out;
  char buf[65536];
  bool sending = true;
  auto next_send = clock::now();
  auto last_byte = clock::now();
  for (;;) {
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return out;  // the close notification, or a failure
      break;
    }
    const auto now = clock::now();
    if (sending && now >= next_send) {
      char* data = nullptr;
      sending = SSL_write(ssl_, chunk.data(), static_cast<int>(chunk.size())) > 0;
      const long len = BIO_get_mem_data(wbio_, &data);
      if (len > 0) sending = send_all(fd_, std::string_view(data, static_cast<std::size_t>(len))) && sending;
      (void)BIO_reset(wbio_);
      next_send = now + every;
    }
    // The same safety limit as wait_readable: a proxy that never ends fails the test, not hangs it.
    if (now - last_byte > std::chrono::seconds(20)) return out;
    const auto wait = sending ? std::chrono::duration_cast<std::chrono::milliseconds>(next_send - clock::now())
                              : std::chrono::milliseconds(1000);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;  // the end of the stream, or a reset
    BIO_write(rbio_, buf, static_cast<int>(n));
    last_byte = clock::now();
  }
}

std::string TlsClient::read_to_end() {
  std::string out;
  for (;;) {
    std::string part = read_some();
    if (part.empty()) return out;
    out += part;
  }
}

// ---- TLS origin ----

TlsOrigin::TlsOrigin(const KeyAndCert& identity, bool hold_open) : hold_open_(hold_open) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_.load()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

TlsOrigin::~TlsOrigin() {
  {
    std::lock_guard lock(mu_);
    stopping_.store(true);
  }
  stopped_.notify_all();
  ::close(connect_loopback(port_));
  thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // a connection still reading stops now
  }
  for (auto& w : workers) w.join();
  SSL_CTX_free(ctx_);
}

// Reads one request (head and Content-Length body) and answers with the body, or with N bytes for
// /bytes/N.
void TlsOrigin::serve(int fd) {
  // OpenSSL writes to the socket with write(): a proxy that has closed its side must not end the
  // test process with SIGPIPE (blocked here, the write just fails).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  {
    std::lock_guard lock(mu_);
    open_.push_back(fd);
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (hold_open_) {
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    }
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [&] { return stopping_.load(); });
  } else if (SSL_accept(ssl) == 1) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
      }
    }
    if (head_end != std::string::npos) {
      const std::string bytes_path = "GET /bytes/";
      std::string body;
      if (data.starts_with(bytes_path)) {
        body = pattern_bytes(std::stoul(data.substr(bytes_path.size())));
      } else {
        body = data.substr(head_end + 4, length);
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      std::size_t done = 0;
      while (done < reply.size()) {
        int n = SSL_write(ssl, reply.data() + done, static_cast<int>(std::min<std::size_t>(reply.size() - done, 65536)));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
      // Closing now, with bytes of the client's unread, would reset the connection and drop
      // whatever of the answer is still on its way.
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);  // before it closes: the destructor shuts down only what is still open
  }
  SSL_free(ssl);
  ::close(fd);
}

std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7919) % 26);
  return out;
}

// ---- fake backend ----

struct FakeBackend::Impl {
  const TestCa& ca;
  std::string token;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::optional<Reply> reply;
  long not_before = -1;
  long not_after = 30;
  int requests = 0;
  std::string last_body;
  Impl(const TestCa& c, std::string t) : ca(c), token(std::move(t)) {}
};

FakeBackend::FakeBackend(const TestCa& ca, std::string token) : impl_(std::make_unique<Impl>(ca, std::move(token))) {
  Impl* impl = impl_.get();
  impl->server.Post("/api/v1/sign-csr", [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl->mu);
    ++impl->requests;
    impl->last_body = req.body;
    if (impl->reply) {
      res.status = impl->reply->status;
      res.set_content(impl->reply->body, "application/json");
      return;
    }
    if (req.get_header_value("Authorization") != "Bearer " + impl->token ||
        req.get_header_value("Content-Type") != "application/json") {
      res.status = 401;
      res.set_content("{\"message\":\"Unauthenticated.\"}", "application/json");
      return;
    }
    auto body = tarnwell_lib::Json::parse(req.body, nullptr, false);
    std::string cert = body.is_object() && body["csr_pem"].is_string()
                           ? impl->ca.sign_csr(body["csr_pem"].get<std::string>(), impl->not_before, impl->not_after)
                           : std::string();
    if (cert.empty()) {
      res.status = 422;
      res.set_content("{\"message\":\"bad request\"}", "application/json");
      return;
    }
    tarnwell_lib::Json answer = tarnwell_lib::Json::object();
    answer["certificate"] = cert;
    res.set_content(answer.dump(), "application/json");
  });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  eventually([impl] { return impl->server.is_running(); });
}

FakeBackend::~FakeBackend() {
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
void FakeBackend::set_reply(std::optional<Reply> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(reply);
}
void FakeBackend::set_validity(long nb, long na) {
  std::lock_guard lock(impl_->mu);
  impl_->not_before = nb;
  impl_->not_after = na;
}
int FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::string FakeBackend::last_body() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_body;
}

}  // namespace mitm_test
