#include "support/tls.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

namespace tarnwell_test {

namespace {

std::string drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A version 3 certificate for `pub` with a random serial, valid from `from` to `to` seconds from now.
X509* new_cert(EVP_PKEY* pub, long from, long to) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, pub);
  return cert;
}

void set_common_name(X509* cert, const std::string& name) {
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
}

void add_server_extensions(X509* cert, X509* issuer) {
  add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
}

}  // namespace

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return drain(bio);
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return drain(bio);
}

TestCa::TestCa(const std::string& name, KeyKind kind, long days) {
  key_ = kind == KeyKind::Rsa ? EVP_RSA_gen(2048) : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  cert_ = new_cert(key_, -3600, days * 86400);
  set_common_name(cert_, name);
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  add_ext(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert_, cert_, NID_subject_key_identifier, "hash");
  X509_sign(cert_, key_, EVP_sha256());
  cert_pem_ = pem_of(cert_);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string TestCa::sign_csr(const std::string& csr_pem, long not_before_days, long not_after_days) const {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!req) return {};
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  if (!pub || X509_REQ_verify(req, pub) != 1) {
    EVP_PKEY_free(pub);
    X509_REQ_free(req);
    return {};
  }
  X509* cert = new_cert(pub, not_before_days * 86400, not_after_days * 86400);
  X509_set_subject_name(cert, X509_REQ_get_subject_name(req));
  X509_set_issuer_name(cert, X509_get_subject_name(cert_));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) X509_add_ext(cert, sk_X509_EXTENSION_value(exts, i), -1);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  add_server_extensions(cert, cert_);
  X509_sign(cert, key_, EVP_sha256());
  std::string pem = pem_of(cert);
  X509_free(cert);
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return pem;
}

KeyAndCert TestCa::issue(const std::vector<std::string>& names, long not_after_days) const {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = new_cert(key, -3600, not_after_days * 86400);
  set_common_name(cert, names[0]);
  X509_set_issuer_name(cert, X509_get_subject_name(cert_));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    in6_addr a6;
    in_addr a4;
    bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    san += (ip ? "IP:" : "DNS:") + n;
  }
  add_ext(cert, cert_, NID_subject_alt_name, san.c_str());
  add_server_extensions(cert, cert_);
  X509_sign(cert, key_, EVP_sha256());
  KeyAndCert out{pem_of(key), pem_of(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_loopback(std::uint16_t port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 20000) > 0;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  while (wait_readable(fd)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_exactly(int fd, std::size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want && wait_readable(fd)) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tarnwell_test
