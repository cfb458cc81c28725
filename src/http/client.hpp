// The one HTTP client of the native side, over libcurl.
//
// - http and https only, on the first request and on every redirect; addresses must be absolute
//   (no scheme guessing).
// - Header names must be tokens and header values must not hold CR, LF, NUL or other control
//   characters: such a request is refused before anything is sent.
// - A new curl handle per request, no retries, no automatic decompression, no cookies.
// - Redirects (at most 10) are followed by the client itself: 301/302 turn a POST into a GET,
//   303 turns anything but HEAD into a GET, 307/308 keep method and body. Headers marked
//   sensitive (credentials) are only sent to the origin of the first address; a redirect to
//   another origin drops them.
// - An optional total time limit covers connecting, sending, every redirect and reading the body.
// - send() returns once the final reply's status and headers are in; the body is then read whole
//   (text) or piece by piece (chunk), with back-pressure.
//
// Error texts name the address, never a header value.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace tarnwell_lib::http {

enum class Method { Get, Head, Post, Put, Patch, Delete };
const char* method_name(Method method);

struct Header {
  std::string name;
  std::string value;
  // Kept out of diagnostics and only sent to the origin of the request's first address.
  bool sensitive = false;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;

  Request& header(std::string name, std::string value, bool sensitive = false) {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return *this;
  }
};

struct Options {
  // Total time limit of one send() and the reading of its body; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  int max_redirects = 10;
};

// "Unauthorized" for 401; empty for a status without a standard phrase.
std::string_view reason_phrase(int status);
// "401 Unauthorized"; "599 <unknown status code>" for a status without a standard phrase.
std::string status_text(int status);

// Checks that a text is an absolute http or https address with a host. The error text says why not.
Result<void> check_url(std::string_view url);
// "scheme://host:port" in lower case with the scheme's default port filled in; error as check_url.
Result<std::string> origin_of(std::string_view url);
// Refuses header names that are not tokens and values with CR, LF, NUL or other control bytes.
Result<void> check_header(const Header& header);

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // Address of the reply (after redirects).
  const std::string& url() const;
  // Headers of the final reply, in arrival order (names as sent).
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The last header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const;

  // Reads the rest of the body.
  Result<std::string> text();
  // The next piece of the body; nullopt at its end.
  Result<std::optional<std::string>> chunk();

 private:
  friend class Client;
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // Fails when libcurl cannot be initialised or the options are unusable.
  static Result<Client> build(Options options = {});

  // Sends the request (following redirects) and returns once the final reply's head is in.
  // Failure texts: "error sending request for url (URL): cause", "invalid URL (URL): cause",
  // "invalid header: cause".
  Result<Response> send(const Request& request) const;

  const Options& options() const { return options_; }

 private:
  explicit Client(Options options) : options_(std::move(options)) {}
  Options options_;
};

}  // namespace tarnwell_lib::http
