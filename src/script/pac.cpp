#include "script/pac.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "log.hpp"
#include "script/block_page.hpp"

namespace tarnwell_lib::script::pac {

namespace {

constexpr const char* kPlain = "text/plain; charset=UTF-8";
constexpr const char* kPacType = "application/x-ns-proxy-autoconfig";
constexpr const char* kHtml = "text/html";
constexpr std::string_view kWakeRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr int kWakeAttempts = 3;

void info(const std::string& text) { log::info(kLogTarget, kLogTag + text); }
void warn(const std::string& text) { log::warn(kLogTarget, kLogTag + text); }
void error(const std::string& text) { log::error(kLogTarget, kLogTag + text); }

// A failure to deliver the event changes nothing here.
void announce(EventBus& bus, bool running) { (void)bus.emit(kEvent, Json(running)); }

void append_u_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
  out += buf;
}

void append_code_point_escape(std::string& out, char32_t cp) {
  if (cp >= 0x10000) {
    const char32_t v = cp - 0x10000;
    append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
    append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
  } else {
    append_u_escape(out, static_cast<unsigned>(cp));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid sequence (then the
// caller takes one byte as U+FFFD, as the maximal-subpart rule would at worst).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_u_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    i += len;
    switch (cp) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    // Controls, U+2028/U+2029 and everything outside ASCII go as escapes: the script stays pure
    // ASCII, so no decoding the fetcher picks can turn an entry into code.
    if (cp < 0x20 || cp >= 0x7F) {
      append_code_point_escape(out, cp);
    } else {
      out += static_cast<char>(cp);
    }
  }
  out += '"';
  return out;
}

std::string generate_pac_content(const std::vector<std::string>& domains, std::uint16_t mitm_port) {
  std::string script =
      "\nfunction FindProxyForURL(url, host) {\n"
      "    var blockList = [ ";
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) script += ",\n";
    script += js_string_literal(domains[i]);
  }
  script +=
      " ];\n"
      "    host = host.toLowerCase();\n"
      "    if (host.charAt(host.length - 1) == \".\") {\n"
      "        host = host.substring(0, host.length - 1);\n"
      "    }\n"
      "    for (var i = 0; i < blockList.length; i++) {\n"
      "        var d = blockList[i];\n"
      "        if (host == d || dnsDomainIs(host, \".\" + d)) {\n"
      "            return \"PROXY 127.0.0.1:";
  script += std::to_string(mitm_port);
  script +=
      "; DIRECT\";\n"
      "        }\n"
      "    }\n"
      "    return \"DIRECT\";\n"
      "}";
  return script;
}

bool expected_host(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host) return false;
  if (*host == "127.0.0.1:" + std::to_string(port)) return true;
  // libproxy's fetcher (GLib's PAC runner on GNOME) names the host without the port. No web page
  // can make a browser send that for a request to this port.
  return *host == "127.0.0.1";
}

void handle_request(std::unique_ptr<http::Request> request, std::shared_ptr<const std::string> script,
                    std::uint16_t port) {
  // Only requests addressed to the script address the system setting names: a web page whose
  // name resolves to 127.0.0.1 (DNS rebinding) sends its own name and gets nothing.
  if (!expected_host(request->host(), port)) {
    request->respond(421, kPlain, "Misdirected Request");
    return;
  }
  const std::string& target = request->target();
  if (target == "/") {
    request->respond(200, kPlain, "PAC Server is running!");
  } else if (target.starts_with("/proxy.pac")) {
    request->respond(200, kPacType, *script);
  } else if (target == "/blocked" || target == "/blocked.html") {
    request->respond(200, kHtml, block_page::html());
  } else {
    request->respond(404, kPlain, "Not Found");
  }
}

// ---------------------------------------------------------------------------------------------

PacServer::PacServer(Options options) : options_(options) {}

PacServer::~PacServer() {
  bool has_thread = false;
  {
    std::lock_guard lock(thread_mu_);
    has_thread = server_thread_.has_value();
  }
  if (!has_thread) return;
  // Nobody listens any more: stop quietly without announcing.
  class Silent final : public EventBus {
   public:
    Result<void> emit(const std::string&, const Json&) override { return ok(); }
    Result<void> emit_to(const std::string&, const std::string&, const Json&) override { return ok(); }
    Result<void> emit_if_main(const std::string&, const Json&) override { return ok(); }
    bool has_window(const std::string&) const override { return false; }
    ListenerId listen(const std::string&, Listener) override { return 0; }
    void unlisten(ListenerId) override {}
    void set_window_sink(std::shared_ptr<WindowSink>) override {}
  } silent;
  stop(silent);
}

void PacServer::start(EventBus& bus, std::uint16_t port, std::uint16_t mitm_port, std::vector<std::string> domains) {
  if (is_running_.load()) stop(bus);
  stop_flag_.store(false);
  is_running_.store(true);
  announce(bus, true);
  info("Server Starting...");
  {
    std::lock_guard lock(port_mu_);
    server_port_ = port;
  }
  // A thread left from an earlier run has already ended or is about to (it lowered the running
  // flag as its last step); wait for it so no thread outlives this object.
  std::optional<std::thread> previous;
  {
    std::lock_guard lock(thread_mu_);
    previous.swap(server_thread_);
  }
  if (previous && previous->joinable()) previous->join();

  try {
    std::thread thread([this, &bus, port, mitm_port, domains = std::move(domains)]() mutable {
      server_thread(bus, port, mitm_port, std::move(domains));
    });
    std::lock_guard lock(thread_mu_);
    server_thread_ = std::move(thread);
  } catch (const std::system_error& e) {
    error(std::string("Failed to create the server thread: ") + e.what());
    is_running_.store(false);
    announce(bus, false);
  }
}

bool PacServer::pause_for_retry() {
  std::unique_lock lock(pause_mu_);
  return pause_cv_.wait_for(lock, options_.bind_retry_pause, [&] { return stop_flag_.load(); });
}

void PacServer::server_thread(EventBus& bus, std::uint16_t port, std::uint16_t mitm_port,
                              std::vector<std::string> domains) {
  try {
    const auto script = std::make_shared<const std::string>(generate_pac_content(domains, mitm_port));

    std::shared_ptr<http::Server> server;
    int attempts = 0;
    for (;;) {
      if (stop_flag_.load()) {
        info("Stop flag set during startup retry. Aborting.");
        is_running_.store(false);
        announce(bus, false);
        return;
      }
      auto bound = http::Server::bind_loopback(port, options_.connections);
      if (bound) {
        server = std::move(bound.value());
        break;
      }
      ++attempts;
      warn("Failed to start PAC server on attempt " + std::to_string(attempts) + "/" +
           std::to_string(kMaxBindAttempts) + ": " + bound.error() + ". Retrying in 1s...");
      pause_for_retry();
      if (attempts >= kMaxBindAttempts) {
        error("Failed to start PAC server after " + std::to_string(kMaxBindAttempts) + " attempts. Port " +
              std::to_string(port) + " might be in use.");
        is_running_.store(false);
        announce(bus, false);
        return;
      }
    }

    info("Server Started on port " + std::to_string(server->port()) + ".");
    announce(bus, true);
    {
      std::lock_guard lock(live_mu_);
      live_ = server;
    }

    for (;;) {
      std::unique_ptr<http::Request> request;
      if (!stop_flag_.load()) request = server->recv();
      if (stop_flag_.load()) {
        info("Stop signal received, shutting down.");
        request.reset();  // dropped unanswered
        break;
      }
      if (!request) break;  // the request stream ended by itself
      // The request moves into the new thread only when the thread exists.
      auto shared_request = std::make_shared<std::unique_ptr<http::Request>>(std::move(request));
      const std::uint16_t bound = server->port();
      if (!http::spawn_detached(
              [shared_request, script, bound] { handle_request(std::move(*shared_request), script, bound); })) {
        // No thread to spare: answer on this one rather than leave the browser waiting.
        handle_request(std::move(*shared_request), script, bound);
      }
    }
    {
      std::lock_guard lock(live_mu_);
      live_.reset();
    }
    server->shutdown();
  } catch (const std::exception& e) {
    error(std::string("Server thread failed: ") + e.what());
  } catch (...) {
    error("Server thread failed.");
  }
}

void PacServer::stop(EventBus& bus) {
  stop_flag_.store(true);
  {
    std::lock_guard lock(pause_mu_);
  }
  pause_cv_.notify_all();

  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(port_mu_);
    port = server_port_;
  }
  if (port) {
    for (int attempt = 0; attempt < kWakeAttempts; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool connected = false;
      if (fd >= 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(*port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (connected) (void)!::send(fd, kWakeRequest.data(), kWakeRequest.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
      if (connected) break;
      std::this_thread::sleep_for(options_.wake_retry_pause);
    }
  }
  // Whether or not a wake request got through, end the request stream directly, so a stop can
  // never hang on a server that no connection reaches.
  {
    std::lock_guard lock(live_mu_);
    if (live_) live_->interrupt();
  }

  std::optional<std::thread> thread;
  {
    std::lock_guard lock(thread_mu_);
    thread.swap(server_thread_);
  }
  if (thread) {
    info("Waiting for server thread to join...");
    if (thread->joinable()) thread->join();
    info("Server thread joined.");
  }
  {
    std::lock_guard lock(port_mu_);
    server_port_.reset();
  }
  is_running_.store(false);
  announce(bus, false);
}

bool PacServer::is_running(EventBus& bus) {
  const bool running = is_running_.load();
  announce(bus, running);
  return running;
}

PacServer& process_server() {
  // Never destroyed: a server thread may still run while the process exits.
  static PacServer* server = new PacServer();
  return *server;
}

void start_pac_server(EventBus& bus, std::uint16_t port, std::uint16_t mitm_port, std::vector<std::string> domains) {
  process_server().start(bus, port, mitm_port, std::move(domains));
}

void stop_pac_server(EventBus& bus) { process_server().stop(bus); }

bool is_pac_server_running(EventBus& bus) { return process_server().is_running(bus); }

}  // namespace tarnwell_lib::script::pac
