#include "script/test_mitm_tls.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "script/ca/openssl_error.hpp"

namespace tarnwell_lib::script::test_mitm {

namespace {

std::string ssl_failure(int code, const char* what) {
  std::string queued = ca::openssl_error_text("");
  if (!queued.empty()) return queued;
  if (code == SSL_ERROR_SYSCALL) return std::string(what) + ": unexpected end of stream";
  return std::string(what) + " failed (SSL error " + std::to_string(code) + ")";
}

}  // namespace

Prebuffered::Prebuffered(tcp::socket inner, std::string prebuf) : inner_(std::move(inner)), prebuf_(std::move(prebuf)) {
  std::error_code ignored;
  inner_.non_blocking(true, ignored);  // try_read never blocks; the asynchronous operations are unaffected
}

std::size_t Prebuffered::try_read(asio::mutable_buffer into, std::error_code& ec) {
  ec.clear();
  if (offset_ < prebuf_.size()) {
    std::size_t n = std::min(into.size(), prebuf_.size() - offset_);
    std::memcpy(into.data(), prebuf_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prebuf_.size()) {
      prebuf_.clear();
      prebuf_.shrink_to_fit();
      offset_ = 0;
    }
    return n;
  }
  std::size_t n = inner_.read_some(into, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec ? 0 : n;
}

awaitable<void> Prebuffered::wait_readable() {
  if (offset_ < prebuf_.size()) co_return;
  auto [ec] = co_await inner_.async_wait(tcp::socket::wait_read, kUseTuple);
  if (ec) throw std::system_error(ec);
}

awaitable<void> Prebuffered::write_all(std::string_view bytes) {
  co_await asio::async_write(inner_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

void Prebuffered::shutdown_send() {
  std::error_code ignored;
  inner_.shutdown(tcp::socket::shutdown_send, ignored);
}

TlsStream::TlsStream(SSL_CTX* ctx, Prebuffered stream, bool server)
    : stream_(std::move(stream)), write_done_(stream_.socket().get_executor()) {
  ssl_ = SSL_new(ctx);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !rbio_ || !wbio_) {
    if (ssl_) SSL_free(ssl_);
    if (rbio_) BIO_free(rbio_);
    if (wbio_) BIO_free(wbio_);
    ssl_ = nullptr;
    throw TlsError(ca::openssl_error_text("could not create a TLS connection"));
  }
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL object owns both now
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

void TlsStream::close() {
  std::error_code ignored;
  stream_.socket().close(ignored);
  write_done_.cancel();
}

std::size_t TlsStream::read_into_bio(std::error_code& ec) {
  // One buffer per thread: it is filled and emptied into the BIO with no wait in between, so the
  // connections of a thread can share it and an idle connection holds none.
  constexpr std::size_t kSize = 1 << 16;
  static thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(kSize);
  std::size_t n = stream_.try_read(asio::buffer(buf.get(), kSize), ec);
  if (n > 0) BIO_write(rbio_, buf.get(), static_cast<int>(n));
  return n;
}

awaitable<bool> TlsStream::fill() {
  if (eof_) co_return false;
  for (;;) {
    std::error_code ec;
    if (read_into_bio(ec) > 0) co_return true;
    if (ec == asio::error::would_block) {
      co_await stream_.wait_readable();
      continue;
    }
    if (!ec || ec == asio::error::eof) {
      eof_ = true;
      co_return false;
    }
    throw std::system_error(ec);
  }
}

void TlsStream::drain_wbio() {
  char* data = nullptr;
  long len = BIO_get_mem_data(wbio_, &data);
  if (len > 0) {
    out_.append(data, static_cast<std::size_t>(len));
    (void)BIO_reset(wbio_);
  }
}

// Sends what OpenSSL has produced. When another coroutine is already sending, the bytes join its
// queue; a writer (wait_for_writer) then waits for that send to finish, so a fast reader on the
// other side cannot pile up unbounded output.
awaitable<void> TlsStream::flush(bool wait_for_writer) {
  drain_wbio();
  if (writing_) {
    if (!wait_for_writer) co_return;
    while (writing_) {
      write_done_.expires_at(asio::steady_timer::time_point::max());
      co_await write_done_.async_wait(kUseTuple);
      if (!stream_.socket().is_open()) throw std::system_error(asio::error::operation_aborted);
    }
    if (out_.empty()) co_return;
  }
  writing_ = true;
  try {
    while (!out_.empty()) {
      std::string chunk;
      chunk.swap(out_);
      co_await stream_.write_all(chunk);
    }
  } catch (...) {
    writing_ = false;
    write_done_.cancel();
    throw;
  }
  writing_ = false;
  write_done_.cancel();
}

awaitable<void> TlsStream::handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      co_await flush(true);
      co_return;
    }
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ) {
      co_await flush(true);
      if (!co_await fill()) throw TlsError("unexpected end of stream during the TLS handshake");
      continue;
    }
    std::string text = ssl_failure(code, "TLS handshake");
    try {
      co_await flush(true);  // the alert, when there is one
    } catch (...) {
    }
    throw TlsError(text);
  }
}

awaitable<std::size_t> TlsStream::read_some(char* data, std::size_t size) {
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0) {
      if (BIO_ctrl_pending(wbio_) > 0) co_await flush(false);
      co_return static_cast<std::size_t>(n);
    }
    int code = SSL_get_error(ssl_, n);
    if (code == SSL_ERROR_ZERO_RETURN) co_return 0;
    if (code == SSL_ERROR_WANT_READ) {
      if (BIO_ctrl_pending(wbio_) > 0) co_await flush(false);
      if (!co_await fill()) co_return 0;  // end of stream without a close notification
      continue;
    }
    throw TlsError(ssl_failure(code, "TLS read"));
  }
}

bool TlsStream::readable_now() {
  if (eof_) return true;
  // Processes what has been received; true once plain text is ready (or the end, or an error,
  // which read_some then reports).
  char probe;
  ERR_clear_error();
  int n = SSL_peek(ssl_, &probe, 1);
  if (n > 0) return true;
  return SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
}

awaitable<void> TlsStream::wait_readable() {
  bool more = true;
  while (more && !readable_now()) {
    if (BIO_ctrl_pending(wbio_) > 0) {
      co_await flush(false);
    }
    // Nothing to decrypt for now: OpenSSL's record buffers (about 17 KiB each) go back until the
    // next record arrives, so an idle tunnel keeps none. (Does nothing while a record is partly in.)
    SSL_free_buffers(ssl_);
    more = co_await fill();
  }
}

std::size_t TlsStream::read_buffered(char* data, std::size_t size) {
  std::size_t total = 0;
  while (total < size && (SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(rbio_) > 0)) {
    ERR_clear_error();
    int n = SSL_read(ssl_, data + total, static_cast<int>(std::min<std::size_t>(size - total, 1 << 30)));
    if (n <= 0) {
      ERR_clear_error();  // the next read_some meets the same condition and reports it
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  return total;
}

awaitable<void> TlsStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 16384)));
    if (n <= 0) throw TlsError(ssl_failure(SSL_get_error(ssl_, n), "TLS write"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  co_await flush(true);
}

awaitable<void> TlsStream::shutdown_send() {
  ERR_clear_error();
  SSL_shutdown(ssl_);  // queues the close notification; the peer's is not waited for
  ERR_clear_error();
  co_await flush(true);
  stream_.shutdown_send();
}

}  // namespace tarnwell_lib::script::test_mitm
