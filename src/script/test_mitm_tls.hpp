// The TLS connections of the intercepting proxy: OpenSSL over memory BIOs, driven by asio
// coroutines. Used only inside test_mitm.cpp.
#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwell_lib::script::test_mitm {

using asio::awaitable;
using asio::ip::tcp;

// Completion token that hands back (error, result...) instead of throwing.
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A TLS-layer failure; its what() is OpenSSL's text.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The accepted stream with the bytes already read past the request head in front of it: a read
// is served from `prebuf` while it holds bytes (and then never touches the socket), afterwards
// from the socket. Writes and shutdown go straight to the socket.
class Prebuffered {
 public:
  Prebuffered(tcp::socket inner, std::string prebuf);

  // What can be read now, without waiting: bytes, or 0 with `ec` set (would_block when nothing
  // has arrived, eof at the end of the stream, else the read error).
  std::size_t try_read(asio::mutable_buffer into, std::error_code& ec);
  // Waits until the socket has something to read (or its end, or an error); holds no buffer
  // meanwhile. Throws std::system_error when the wait fails (the socket was closed).
  awaitable<void> wait_readable();
  awaitable<void> write_all(std::string_view bytes);
  void shutdown_send();
  tcp::socket& socket() { return inner_; }

 private:
  tcp::socket inner_;
  std::string prebuf_;
  std::size_t offset_ = 0;
};

// One TLS connection over a Prebuffered stream. Reading and writing may run at the same time from
// two coroutines of the same strand (the relay does); each side has one operation at a time.
class TlsStream {
 public:
  // Takes a new SSL object from `ctx`; throws TlsError when it cannot.
  TlsStream(SSL_CTX* ctx, Prebuffered stream, bool server);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* ssl() { return ssl_; }
  int native_handle() { return stream_.socket().native_handle(); }
  awaitable<void> handshake();
  // 0 at the peer's close notification or end of stream.
  awaitable<std::size_t> read_some(char* data, std::size_t size);
  // Whether read_some can answer without waiting for the network: plain text is ready, or the
  // stream has ended or failed.
  bool readable_now();
  // Waits (holding no buffer) until readable_now().
  awaitable<void> wait_readable();
  // Plain text already received and decrypted, without waiting; 0 when there is none (end of
  // stream and errors are left for the next read_some).
  std::size_t read_buffered(char* data, std::size_t size);
  // Encrypts all bytes, then sends them in one go.
  awaitable<void> write_all(std::string_view bytes);
  // One-way close: a close notification, then the end of the TCP write side; reading goes on.
  awaitable<void> shutdown_send();
  // Drops the connection (pending operations end with an error).
  void close();

 private:
  awaitable<bool> fill();
  // One read from the socket, without waiting, into the read BIO. 0 with `ec` as try_read.
  std::size_t read_into_bio(std::error_code& ec);
  void drain_wbio();
  awaitable<void> flush(bool wait_for_writer);

  Prebuffered stream_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool eof_ = false;
  std::string out_;
  bool writing_ = false;
  asio::steady_timer write_done_;
};

}  // namespace tarnwell_lib::script::test_mitm
