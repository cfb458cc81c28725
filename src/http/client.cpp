#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarnwell_lib::http {
namespace {

// Body bytes buffered before the transfer is paused until the reader takes them.
constexpr std::size_t kHighWater = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

const CURLcode& global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// Loopback is never sent through a proxy; other hosts follow the usual no_proxy variables.
const std::string& no_proxy_list() {
  static const std::string list = [] {
    std::string out;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      if (v && *v) {
        out = v;
        break;
      }
    }
    if (!out.empty()) out += ',';
    out += "localhost,127.0.0.1,::1";
    return out;
  }();
  return list;
}

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string part(CURLUPart what, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, what, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct ParsedUrl {
  std::string scheme, host, port;
};

Result<ParsedUrl> parse_url(std::string_view url) {
  if (global_init() != CURLE_OK) return err("libcurl could not be initialised");
  if (url.empty()) return err("empty address");
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return err("address holds a blank or a control character");
  }
  // A scheme is letters, digits, "+", "-" and "." after a first letter, then ":".
  std::size_t i = 0;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return err("relative URL without a base");
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
  if (i >= url.size() || url[i] != ':') return err("relative URL without a base");
  std::string scheme = lower(std::string(url.substr(0, i)));
  if (scheme != "http" && scheme != "https") return err("URL scheme is not allowed (" + scheme + ")");

  UrlHandle u;
  if (!u.h) return err("out of memory");
  const std::string text(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  ParsedUrl p;
  p.scheme = lower(u.part(CURLUPART_SCHEME));
  p.host = lower(u.part(CURLUPART_HOST));
  p.port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (p.host.empty()) return err("empty host");
  return p;
}

// One request/reply exchange on its own curl handle, driven through a multi handle so the
// caller can stop after the head and read the body at its own pace.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url;

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  std::string buf;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (list) curl_slist_free_all(list);
  }

  void mark_head() {
    if (head_done) return;
    head_done = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new reply head (after 1xx); start its header list afresh.
      t->headers.clear();
      t->head_done = false;
      return len;
    }
    if (t->head_done) return len;  // trailers
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t->mark_head();
      return len;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t len = size * n;
    t->mark_head();
    if (t->buf.size() >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf.append(data, len);
    return len;
  }

  template <class Until>
  void pump(Until until) {
    while (!done && !until()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        multi_error = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done || until() || paused) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void resume() {
    if (paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  std::string cause() const {
    if (!multi_error.empty()) return multi_error;
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(result);
  }
};

bool has_header(const std::vector<Header>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return iequals(h.name, name); });
}

Result<std::unique_ptr<Transfer>> start(Method method, const std::string& url, const std::vector<Header>& headers,
                                        const std::optional<std::string>& body, bool send_sensitive,
                                        std::optional<std::chrono::milliseconds> timeout) {
  auto t = std::make_unique<Transfer>();
  t->url = url;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return err("could not create a transfer handle");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list().c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout->count())));

  const bool with_body = body.has_value() || method == Method::Post || method == Method::Put || method == Method::Patch;
  switch (method) {
    case Method::Get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      break;
    default:
      break;
  }
  if (with_body) {
    const std::string& data = body ? *body : std::string();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, data.c_str());
  }
  if (method != Method::Get && method != Method::Head && method != Method::Post) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(method));
  } else if (method == Method::Get && with_body) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  }

  for (const Header& h : headers) {
    if (h.sensitive && !send_sensitive) continue;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->list = curl_slist_append(t->list, line.c_str());
  }
  if (with_body) {
    // curl would otherwise add a form content type and "Expect: 100-continue" of its own.
    if (!has_header(headers, "Content-Type")) t->list = curl_slist_append(t->list, "Content-Type:");
    if (!has_header(headers, "Expect")) t->list = curl_slist_append(t->list, "Expect:");
  }
  if (t->list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->list);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return err("could not start the transfer");
  return t;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

const char* method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

Result<void> check_url(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return err(p.error());
  return ok();
}

Result<std::string> origin_of(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return err(p.error());
  return p->scheme + "://" + p->host + ":" + p->port;
}

Result<void> check_header(const Header& header) {
  if (header.name.empty()) return err("empty header name");
  for (unsigned char c : header.name) {
    if (!is_token_char(c)) return err("invalid header name");
  }
  for (unsigned char c : header.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return err("invalid value for header " + header.name);
  }
  return ok();
}

// ---- Response ----

struct Response::Impl {
  std::unique_ptr<Transfer> t;
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return static_cast<int>(impl_->t->status); }
const std::string& Response::url() const { return impl_->t->url; }
const std::vector<std::pair<std::string, std::string>>& Response::headers() const { return impl_->t->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : impl_->t->headers) {
    if (iequals(k, name)) found = v;
  }
  return found;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto v = header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

Result<std::optional<std::string>> Response::chunk() {
  Transfer& t = *impl_->t;
  if (t.buf.empty() && !t.done) {
    t.resume();
    t.pump([&] { return !t.buf.empty(); });
  }
  if (!t.buf.empty()) {
    std::string out;
    out.swap(t.buf);
    return std::optional<std::string>(std::move(out));
  }
  if (t.result != CURLE_OK) return err("error reading response body from url (" + t.url + "): " + t.cause());
  return std::optional<std::string>();
}

Result<std::string> Response::text() {
  std::string out;
  for (;;) {
    auto piece = chunk();
    if (!piece) return err(piece.error());
    if (!*piece) break;
    out += **piece;
  }
  return out;
}

// ---- Client ----

Result<Client> Client::build(Options options) {
  const CURLcode code = global_init();
  if (code != CURLE_OK) return err(std::string("libcurl could not be initialised: ") + curl_easy_strerror(code));
  if (options.timeout && options.timeout->count() <= 0) return err("the time limit must be positive");
  if (options.max_redirects < 0) return err("the redirect limit must not be negative");
  return Client(std::move(options));
}

Result<Response> Client::send(const Request& request) const {
  if (auto c = check_url(request.url); !c) return err("invalid URL (" + request.url + "): " + c.error());
  for (const Header& h : request.headers) {
    if (auto c = check_header(h); !c) return err("invalid header: " + c.error());
  }
  const std::string first_origin = origin_of(request.url).value();

  using steady = std::chrono::steady_clock;
  std::optional<steady::time_point> deadline;
  if (options_.timeout) deadline = steady::now() + *options_.timeout;

  Method method = request.method;
  std::string url = request.url;
  std::optional<std::string> body = request.body;
  std::vector<Header> headers = request.headers;

  for (int hop = 0;; ++hop) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - steady::now());
      if (left->count() <= 0) return err("error sending request for url (" + url + "): operation timed out");
    }
    const bool same_origin = origin_of(url).value() == first_origin;
    auto started = start(method, url, headers, body, same_origin, left);
    if (!started) return err("error sending request for url (" + url + "): " + started.error());
    std::unique_ptr<Transfer> t = std::move(started.value());
    t->pump([&] { return t->head_done; });
    if (!t->head_done) {
      if (t->result == CURLE_OK) return err("error sending request for url (" + url + "): no reply");
      return err("error sending request for url (" + url + "): " + t->cause());
    }

    if (!is_redirect(t->status)) {
      auto impl = std::make_unique<Response::Impl>();
      impl->t = std::move(t);
      return Response(std::move(impl));
    }
    char* next_raw = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &next_raw);
    if (!next_raw) {  // a redirect status without a usable Location is the final reply
      auto impl = std::make_unique<Response::Impl>();
      impl->t = std::move(t);
      return Response(std::move(impl));
    }
    const std::string next(next_raw);
    if (hop >= options_.max_redirects) {
      return err("error following redirect for url (" + url + "): too many redirects (" +
                 std::to_string(options_.max_redirects) + ")");
    }
    if (auto c = check_url(next); !c) return err("error following redirect for url (" + url + "): " + c.error());

    const long status = t->status;
    if ((status == 303 && method != Method::Head) || ((status == 301 || status == 302) && method == Method::Post)) {
      method = status == 303 && method == Method::Head ? Method::Head : Method::Get;
      body.reset();
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length");
      });
    }
    url = next;
  }
}

}  // namespace tarnwell_lib::http
