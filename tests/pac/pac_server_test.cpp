// The PAC server over real loopback sockets: routes, headers, lifecycle events, port handling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "host/oauth_service.hpp"
#include "host/services.hpp"
#include "pac/support.hpp"
#include "platform/oauth_listener.hpp"
#include "platform/peer_socket.hpp"
#include "script/block_page.hpp"
#include "script/descriptor_budget.hpp"
#include "script/pac.hpp"
#include "script/test_mitm.hpp"
#include "store.hpp"
#include "support/connection_holder.hpp"

namespace {

using namespace tarnwell_test;
using tarnwell_lib::ManualClock;
using tarnwell_lib::script::DescriptorBudget;
using tarnwell_lib::script::Holder;
using tarnwell_lib::script::pac::generate_pac_content;
namespace http = tarnwell_lib::script::pac::http;
using tarnwell_lib::script::pac::Options;
using tarnwell_lib::script::pac::PacServer;

constexpr const char* kEvent = "pac_server_running";
constexpr const char* kTarget = "tarnwell_lib::script::pac";

std::vector<bool> flags(const RecordingBus& bus) {
  std::vector<bool> out;
  for (const auto& p : bus.payloads(kEvent)) out.push_back(p.get<bool>());
  return out;
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

// A started server on a fresh port, ready to serve (both true events seen).
class ServingPac : public ::testing::Test {
 protected:
  void start(std::vector<std::string> domains, std::uint16_t mitm = 50000) {
    port = unused_loopback_port();
    server.start(bus, port, mitm, std::move(domains));
    ASSERT_TRUE(bus.wait_for(kEvent, 2));
    ASSERT_EQ(flags(bus), (std::vector<bool>{true, true}));
  }
  RecordingBus bus;
  PacServer server;
  std::uint16_t port = 0;
};

TEST_F(ServingPac, RouteTable) {
  start({"blocked.test", "www.blocked.test"});
  const std::string script = generate_pac_content({"blocked.test", "www.blocked.test"}, 50000);
  const std::string page(tarnwell_lib::script::block_page::html());
  struct Case {
    std::string request;
    int status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {get("/"), 200, "text/plain; charset=UTF-8", "PAC Server is running!"},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 200,
       "text/plain; charset=UTF-8", "PAC Server is running!"},
      {"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200, "text/plain; charset=UTF-8",
       "PAC Server is running!"},
      {get("/proxy.pac"), 200, "application/x-ns-proxy-autoconfig", script},
      {get("/proxy.pac?v=1"), 200, "application/x-ns-proxy-autoconfig", script},
      {get("/proxy.pac?v=1712345678"), 200, "application/x-ns-proxy-autoconfig", script},
      {get("/proxy.pacfile"), 200, "application/x-ns-proxy-autoconfig", script},
      {get("/blocked"), 200, "text/html", page},
      {get("/blocked.html"), 200, "text/html", page},
      {get("/?x=1"), 404, "text/plain; charset=UTF-8", "Not Found"},
      {get("/blocked?x=1"), 404, "text/plain; charset=UTF-8", "Not Found"},
      {get("/Blocked"), 404, "text/plain; charset=UTF-8", "Not Found"},
      {get("/PROXY.PAC"), 404, "text/plain; charset=UTF-8", "Not Found"},
      {get("/blocked/"), 404, "text/plain; charset=UTF-8", "Not Found"},
      {get("/%62locked"), 404, "text/plain; charset=UTF-8", "Not Found"},  // targets are not decoded
      {get("http://127.0.0.1/"), 404, "text/plain; charset=UTF-8", "Not Found"},
      {"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 200, "text/plain; charset=UTF-8", "PAC Server is running!"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = http_exchange(port, c.request);
    SCOPED_TRACE(c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.count("content-type"), 1u);
    EXPECT_EQ(a.header("content-type"), c.type);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(a.count("content-encoding"), 0u);
  }
}

TEST_F(ServingPac, OnlyTheScriptAddressOfTheSystemSettingIsAnswered) {
  start({"blocked.test"});
  const std::string script = generate_pac_content({"blocked.test"}, 50000);
  const std::string p = std::to_string(port);
  auto with_host = [](const std::string& host_lines) {
    return "GET /proxy.pac?v=1 HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the address the system setting names", with_host("Host: 127.0.0.1:" + p + "\r\n"), 200, script},
      {"the address without the port (libproxy)", with_host("Host: 127.0.0.1\r\n"), 200, script},
      // A web page on a name that resolves to 127.0.0.1 (DNS rebinding) sends its own name.
      {"another name", with_host("Host: evil.example:" + p + "\r\n"), 421, "Misdirected Request"},
      {"localhost", with_host("Host: localhost:" + p + "\r\n"), 421, "Misdirected Request"},
      {"another port", with_host("Host: 127.0.0.1:1" + p + "\r\n"), 421, "Misdirected Request"},
      {"no Host", with_host(""), 421, "Misdirected Request"},
      {"HTTP/1.0 without Host", "GET /proxy.pac HTTP/1.0\r\n\r\n", 421, "Misdirected Request"},
      {"the liveness route too", "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 421,
       "Misdirected Request"},
      {"two Host headers", with_host("Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n"), 400, "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = http_exchange(port, c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Never to be run as a script or read as a style sheet by a page that includes it.
    EXPECT_EQ(a.count("x-content-type-options"), 1u);
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
  }
}

TEST_F(ServingPac, NeverCompressesAndLengthIsTheBytesSent) {
  start({"blocked.test"});
  const std::string page(tarnwell_lib::script::block_page::html());
  for (const std::string target : {"/blocked", "/proxy.pac?v=9", "/"}) {
    const HttpAnswer a = http_exchange(port, get(target, "Accept-Encoding: gzip, br\r\n"));
    SCOPED_TRACE(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.count("content-encoding"), 0u);
    EXPECT_EQ(a.count("transfer-encoding"), 0u);
    // What follows the head is exactly Content-Length bytes.
    EXPECT_EQ(std::to_string(a.raw.size() - a.head.size() - 4), a.header("content-length"));
  }
  EXPECT_EQ(http_exchange(port, get("/blocked.html", "Accept-Encoding: gzip, br\r\n")).body, page);
}

TEST_F(ServingPac, KeepAliveAnswersSeveralRequestsOnOneConnection) {
  start({"a.test"});
  const std::string two = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const HttpAnswer first = http_exchange(port, two);
  // Both answers arrive on the connection, in order; the second one closes it.
  const std::size_t split = first.raw.find("HTTP/1.1 404");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(parse_http(first.raw.substr(0, split)).body, "PAC Server is running!");
  const HttpAnswer second = parse_http(first.raw.substr(split));
  EXPECT_EQ(second.body, "Not Found");
  EXPECT_EQ(second.header("connection"), "close");
}

TEST_F(ServingPac, RequestBodiesAreSkippedAndPipelinedRequestsAnsweredInOrder) {
  start({"a.test"});
  // A 14-byte body that looks like a request line, then two more requests in the same packet.
  const std::string raw = http_exchange(port,
                                        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 14\r\n\r\nGET / HTTP/1.1"
                                        "GET /blocked HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                              .raw;
  std::vector<int> statuses;
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::atoi(raw.substr(at + 9, 3).c_str()));
  }
  // The body was skipped, not taken for a request; the other two were answered in order.
  EXPECT_EQ(statuses, (std::vector<int>{404, 200, 200}));
  EXPECT_NE(raw.find("PAC Server is running!"), std::string::npos);
  EXPECT_LT(raw.find("Not Found"), raw.find("<!DOCTYPE html>"));

  // A body in a transfer coding is not read: the answer comes, then the connection closes.
  const HttpAnswer chunked = http_exchange(
      port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.header("connection"), "close");
  EXPECT_EQ(chunked.body, "PAC Server is running!");
}

TEST_F(ServingPac, HeadGetsHeadersOnlyAndGarbageGetsBadRequest) {
  start({});
  const HttpAnswer head = http_exchange(port, "HEAD /blocked HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(tarnwell_lib::script::block_page::html().size()));

  EXPECT_EQ(http_exchange(port, "NONSENSE\r\n\r\n").status, 400);
  EXPECT_EQ(http_exchange(port, "GET / HTTP/2.0\r\n\r\n").status, 505);
  EXPECT_EQ(http_exchange(port, "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n").status, 431);
  // The server is still fine afterwards.
  EXPECT_EQ(http_exchange(port, get("/")).status, 200);
}

TEST(PacServer, LongScriptGoesChunkedToHttp11AndWholeToHttp10) {
  std::vector<std::string> domains;
  for (int i = 0; i < 2000; ++i) domains.push_back("site" + std::to_string(i) + ".example");
  const std::string script = generate_pac_content(domains, 50000);
  ASSERT_GE(script.size(), tarnwell_lib::script::pac::http::kChunkedThreshold);
  RecordingBus bus;
  PacServer server;
  const auto port = unused_loopback_port();
  server.start(bus, port, 50000, domains);
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  const HttpAnswer chunked = http_exchange(port, get("/proxy.pac"));
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.count("content-length"), 0u);
  EXPECT_EQ(chunked.body, script);
  const HttpAnswer whole = http_exchange(port, "GET /proxy.pac HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(whole.header("content-length"), std::to_string(script.size()));
  EXPECT_EQ(whole.body, script);
  server.stop(bus);
}

TEST(PacServer, RestartAnnouncesFalseTrueTrueAndServesTheNewScriptOnTheSamePort) {
  RecordingBus bus;
  LogCapture logs;
  PacServer server;
  const auto port = unused_loopback_port();
  server.start(bus, port, 50000, {"old.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  ASSERT_EQ(http_exchange(port, get("/proxy.pac")).body, generate_pac_content({"old.test"}, 50000));

  server.start(bus, port, 50002, {"new.test", "www.new.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 5));
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(http_exchange(port, get("/proxy.pac?v=2")).body,
            generate_pac_content({"new.test", "www.new.test"}, 50002));
  EXPECT_TRUE(server.is_running(bus));

  server.stop(bus);
  const auto m = logs.messages(kTarget);
  const std::vector<std::string> expected = {
      "[PAC Server] Server Starting...",
      "[PAC Server] Server Started on port " + std::to_string(port) + ".",
      "[PAC Server] Stop signal received, shutting down.",
  };
  for (const auto& line : expected) EXPECT_NE(std::find(m.begin(), m.end(), line), m.end()) << line;
  EXPECT_NE(std::find(m.begin(), m.end(), "[PAC Server] Waiting for server thread to join..."), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "[PAC Server] Server thread joined."), m.end());
}

TEST(PacServer, StopFreesThePortAtOnceAndLaterConnectionsAreRefused) {
  RecordingBus bus;
  PacServer server;
  const auto port = unused_loopback_port();
  server.start(bus, port, 50000, {"a.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  ASSERT_EQ(http_exchange(port, get("/")).status, 200);

  server.stop(bus);
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(server.is_running(bus));
  EXPECT_TRUE(connection_refused(port));
  // Another program can take the port right away.
  auto other = tarnwell_lib::script::pac::http::Server::bind_loopback(port);
  ASSERT_TRUE(other) << other.error();
  other.value()->shutdown();

  // And so can a new start of ours.
  server.start(bus, port, 50000, {"b.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 6));
  EXPECT_EQ(http_exchange(port, get("/proxy.pac")).body, generate_pac_content({"b.test"}, 50000));
  server.stop(bus);
}

TEST(PacServer, AnIdleKeepAliveConnectionDoesNotDelayTheStop) {
  RecordingBus bus;
  PacServer server;
  const auto port = unused_loopback_port();
  server.start(bus, port, 50000, {});
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  // Open a connection, get one answer and leave it open.
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);

  server.stop(bus);
  // The server closed the idle connection: the client reads end-of-stream.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(connection_refused(port));
}

TEST(PacServer, StopWithoutStartMakesNoWakeAttemptAndStillAnnouncesFalse) {
  RecordingBus bus;
  LogCapture logs;
  PacServer server;
  server.stop(bus);
  EXPECT_EQ(flags(bus), (std::vector<bool>{false}));
  EXPECT_TRUE(logs.messages(kTarget).empty());  // no waiting, nothing joined
  EXPECT_FALSE(server.is_running(bus));
  EXPECT_EQ(flags(bus), (std::vector<bool>{false, false}));
}

TEST(PacServer, PortInUseGivesUpAfterFortyAttempts) {
  RecordingBus bus;
  LogCapture logs;
  PortHolder holder;  // another program on the port
  PacServer server(Options{.bind_retry_pause = std::chrono::milliseconds(0)});
  server.start(bus, holder.port(), 50000, {"a.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, false}));
  EXPECT_FALSE(server.is_running(bus));

  const auto m = logs.messages(kTarget);
  std::size_t warnings = 0;
  for (const auto& line : m) {
    if (line.starts_with("[PAC Server] Failed to start PAC server on attempt ")) ++warnings;
  }
  EXPECT_EQ(warnings, 40u);
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "[PAC Server] Failed to start PAC server on attempt 1/40: Address already in use (os error 98). "
                      "Retrying in 1s..."),
            m.end());
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "[PAC Server] Failed to start PAC server on attempt 40/40: Address already in use (os error 98). "
                      "Retrying in 1s..."),
            m.end());
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "[PAC Server] Failed to start PAC server after 40 attempts. Port " +
                          std::to_string(holder.port()) + " might be in use."),
            m.end());
  for (const auto& r : logs.records()) {
    if (r.message.find("after 40 attempts") != std::string::npos) {
      EXPECT_EQ(r.level, tarnwell_lib::log::Level::Error);
    }
    if (r.message.find("on attempt") != std::string::npos) {
      EXPECT_EQ(r.level, tarnwell_lib::log::Level::Warn);
    }
  }

  // The stop after giving up still goes through: wake attempt to whatever holds the port, join, false.
  server.stop(bus);
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, false, false, false}));
}

TEST(PacServer, StopDuringBindRetriesEndsTheThreadAtOnce) {
  RecordingBus bus;
  LogCapture logs;
  PortHolder holder;
  // A pause far longer than any test: only the stop can end it.
  PacServer server(Options{.bind_retry_pause = std::chrono::hours(1)});
  server.start(bus, holder.port(), 50000, {});
  ASSERT_TRUE(logs.wait_for("Failed to start PAC server on attempt 1/40"));
  EXPECT_TRUE(server.is_running(bus));  // still trying: the flag stays up

  server.stop(bus);
  const auto m = logs.messages(kTarget);
  EXPECT_NE(std::find(m.begin(), m.end(), "[PAC Server] Stop flag set during startup retry. Aborting."), m.end());
  // true (start), true (query), false (thread), false (stop)
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, true, false, false}));
  EXPECT_FALSE(server.is_running(bus));
}

TEST(PacServer, StopNeverHangsWhenNoWakeConnectionGetsThrough) {
  // Port 0 listens on a port the system picks, so the wake connections (to port 0) all fail.
  RecordingBus bus;
  LogCapture logs;
  PacServer server(Options{.bind_retry_pause = std::chrono::milliseconds(0),
                           .wake_retry_pause = std::chrono::milliseconds(0)});
  server.start(bus, 0, 50000, {"a.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  std::uint16_t port = 0;
  for (const auto& line : logs.messages(kTarget)) {
    if (line.starts_with("[PAC Server] Server Started on port ")) port = std::stoi(line.substr(36));
  }
  ASSERT_NE(port, 0);
  EXPECT_EQ(http_exchange(port, get("/")).status, 200);

  server.stop(bus);
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(connection_refused(port));
}

TEST(PacServer, FailedEventDeliveriesChangeNothing) {
  RecordingBus bus;
  bus.fail_deliveries(true);
  PacServer server;
  const auto port = unused_loopback_port();
  server.start(bus, port, 50000, {"a.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  EXPECT_TRUE(server.is_running(bus));
  EXPECT_EQ(http_exchange(port, get("/")).status, 200);
  server.stop(bus);
  EXPECT_FALSE(server.is_running(bus));
}

TEST(PacServer, ManyConcurrentClientsAllGetTheScript) {
  RecordingBus bus;
  PacServer server;
  const auto port = unused_loopback_port();
  server.start(bus, port, 50000, {"a.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  const std::string script = generate_pac_content({"a.test"}, 50000);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        if (http_exchange(port, get("/proxy.pac?v=" + std::to_string(k))).body == script) ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 320);
  server.stop(bus);
}

// Whether the server ends the connection without a byte of answer (waiting, within the safety
// limit, for it to do so).
bool closed_unanswered(int fd) {
  if (!wait_readable(fd)) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Waits until the server has read every byte sent on fd: the kernel's count of what the server's
// socket holds unread falls to 0.
bool read_by_server(int fd) {
  return eventually([fd] {
    const auto server_side = tarnwell_lib::platform::peer_socket(fd);
    return server_side && server_side->unread == 0;
  });
}

// A local program can hold a connection by sending a byte now and then. Each request has one
// deadline from its first byte however slowly the rest comes, as a connection that sends nothing
// has from its start; and the deadlines hold while other clients keep the server busy.
TEST(PacServer, ARequestHasOneDeadlineFromItsFirstByteHoweverBusyTheServerIs) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "a client fetches the script all the while" : "nothing else arrives");
    RecordingBus bus;
    auto clock = std::make_shared<ManualClock>();
    auto budget = std::make_shared<DescriptorBudget>();
    PacServer server(Options{.connections = {.budget = budget, .clock = clock}});
    const auto port = unused_loopback_port();
    server.start(bus, port, 50000, {"a.test"});
    ASSERT_TRUE(bus.wait_for(kEvent, 2));

    const int silent = connect_loopback(port);
    const int dribbling = connect_loopback(port);
    ASSERT_TRUE(eventually([&] { return budget->held() == 2; }));  // both accepted at clock 0
    ASSERT_TRUE(send_all(dribbling, "G"));
    ASSERT_TRUE(read_by_server(dribbling));
    clock->advance(std::chrono::seconds(20));
    ASSERT_TRUE(send_all(dribbling, "ET / HTTP/1.1\r\n"));
    ASSERT_TRUE(read_by_server(dribbling));

    // One request after another, each on a connection of its own, until the two have been closed.
    std::atomic<bool> done{false};
    std::atomic<int> fetched{0};
    std::thread fetcher;
    if (busy) {
      fetcher = std::thread([&] {
        while (!done.load()) {
          if (http_exchange(port, get("/proxy.pac")).status == 200) ++fetched;
        }
      });
      ASSERT_TRUE(eventually([&] { return fetched.load() > 0; }));
    }
    static_assert(http::kHeadDeadline == http::kIdleLimit);
    clock->advance(http::kHeadDeadline - std::chrono::seconds(20));

    EXPECT_TRUE(closed_unanswered(dribbling));
    EXPECT_TRUE(closed_unanswered(silent));
    done.store(true);
    if (fetcher.joinable()) fetcher.join();
    ::close(dribbling);
    ::close(silent);
    EXPECT_TRUE(eventually([&] { return budget->held() == 0; }));
    EXPECT_EQ(http_exchange(port, get("/")).body, "PAC Server is running!");
    server.stop(bus);
  }
}

// The clock of a server's deadlines, which also runs the test's next step inside the server's next
// reading of the time, on the server's own thread: the way into a chosen point of its loop. Time
// moves only by advance().
class SteppingClock final : public tarnwell_lib::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::function<void()> step;
    {
      std::lock_guard lock(mu_);
      if (!in_step_ && !steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
        in_step_ = true;  // a reading of the time inside the step takes no step of its own
      }
    }
    if (step) {
      step();
      std::lock_guard lock(mu_);
      in_step_ = false;
    }
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }
  void then(std::function<void()> step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::size_t steps_left() const {
    std::lock_guard lock(mu_);
    return steps_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::function<void()>> steps_;
  mutable bool in_step_ = false;
  std::chrono::steady_clock::time_point now_{};
};

// The descriptor of this process at the server's end of the loopback connection `client`.
int server_end_of(int client) {
  sockaddr_storage own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return -1;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage a{}, b{};
    socklen_t a_len = sizeof a, b_len = sizeof b;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &a_len) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &b_len) == 0 && a_len == peer_len && b_len == own_len &&
        std::memcmp(&a, &peer, a_len) == 0 && std::memcmp(&b, &own, b_len) == 0) {
      return fd;
    }
  }
  return -1;
}

// The deadline sweep and an answer meet: a request's answer goes out just as the sweep finds its
// connection late (its head began 30 s ago, and a byte of a following request waits behind it).
// The sweep closes the connection; its number goes to another file of the process before the
// server looks at the connection the answer gave back. That file is left alone.
TEST(PacServer, AConnectionClosedAsItsAnswerEndsIsNeverTouchedAgain) {
  auto clock = std::make_shared<SteppingClock>();
  auto budget = std::make_shared<DescriptorBudget>();
  auto bound = http::Server::bind_loopback(0, {.budget = budget, .clock = clock});
  ASSERT_TRUE(bound);
  const auto server = *bound;
  const auto request = [&](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
  };

  // At 0 s the head of the first request and one byte of the next.
  const int racer = connect_loopback(server->port());
  ASSERT_TRUE(send_all(racer, request("/first") + "G"));
  auto first = server->recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->target(), "/first");
  // At 20 s another client, answered and waiting for its next request.
  clock->advance(std::chrono::seconds(20));
  const int other = connect_loopback(server->port());
  ASSERT_TRUE(send_all(other, request("/hello")));
  auto hello = server->recv();
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->target(), "/hello");
  hello->respond(200, "text/plain", "hello");
  // At 30 s the racer's deadline has passed; the other has waited 10 s.
  clock->advance(http::kHeadDeadline - std::chrono::seconds(20));

  const int number = server_end_of(racer);
  ASSERT_GE(number, 0);
  TempDir dir;
  const auto path = dir.path() / "store.json.tmp";
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  struct stat file_stat {};
  ASSERT_EQ(::fstat(file, &file_stat), 0);
  int reused = -1;
  // The next sweep reads the time first: then the other client's next request arrives and the
  // answer to the first goes out, before the sweep looks at the connections.
  clock->then([&] {
    const std::string next = request("/next");
    ASSERT_TRUE(send_all(other, next));
    ASSERT_TRUE(eventually([&] {
      const auto server_side = tarnwell_lib::platform::peer_socket(other);
      return server_side && server_side->unread == next.size();
    }));
    first->respond(200, "text/plain", "first");
  });
  // The server reads the time again when it reads the other client's request: by then the sweep
  // has closed the racer, and the file takes its number.
  clock->then([&] { reused = ::fcntl(file, F_DUPFD_CLOEXEC, number); });

  auto next = server->recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->target(), "/next");
  EXPECT_EQ(clock->steps_left(), 0u);
  ASSERT_EQ(reused, number) << "the racer's number was not free after the sweep";
  struct stat reused_stat {};
  EXPECT_EQ(::fstat(reused, &reused_stat), 0) << "the server closed a file that was no longer its connection";
  EXPECT_EQ(reused_stat.st_ino, file_stat.st_ino);
  EXPECT_EQ(read_file(path), "");
  // The racer got its answer and then the end of its connection.
  const std::string answered = read_to_end(racer);
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n")) << answered;
  EXPECT_TRUE(answered.ends_with("\r\n\r\nfirst")) << answered;

  next->respond(200, "text/plain", "next");
  first.reset();
  hello.reset();
  next.reset();
  server->shutdown();
  EXPECT_EQ(budget->held(), 0u);
  ::close(reused);
  ::close(file);
  ::close(racer);
  ::close(other);
}

// Run in a child process of its own: it lowers the open-file limit for good.
[[noreturn]] void flood_both_servers_under_a_low_limit() {
  std::string failure;
  auto check = [&](bool good, const std::string& what) {
    if (!good && failure.empty()) failure = what;
  };
  TempDir dir;
  LogCapture logs;
  // Other local programs that will open connections to the servers and keep them, idle: 600 to
  // the proxy alone, then 900 to the PAC server, then 600 to the proxy again.
  ConnectionHolder proxy_alone;
  ConnectionHolder pac_flood;
  ConnectionHolder proxy_flood;

  // What a desktop session gives a program whose hard limit is 1,024: the proxy cannot raise it.
  const rlimit low{1024, 1024};
  check(setrlimit(RLIMIT_NOFILE, &low) == 0, "cannot lower the open-file limit");
  RecordingBus bus;
  // No deadline passes while the test runs, however long it takes.
  PacServer pac(Options{.connections = {.budget = nullptr, .clock = std::make_shared<ManualClock>()}});
  const auto pac_port = unused_loopback_port();
  pac.start(bus, pac_port, 50000, {"blocked.test"});
  check(bus.wait_for(kEvent, 2), "the PAC server did not start");
  TestCa ca;
  auto leaf_pair = ca.issue({"blocked.test"});
  tarnwell_lib::script::ca::LeafStore leaf;
  leaf.replace(leaf_pair.cert_pem, leaf_pair.key_pem);
  namespace mt = tarnwell_lib::script::test_mitm;
  mt::MitmServer proxy(mt::Config{"127.0.0.1", 0, std::make_shared<ManualClock>()}, leaf);
  check(static_cast<bool>(proxy.start(nullptr, {"blocked.test"}, false)), "the proxy did not start");
  const auto budget = tarnwell_lib::script::process_descriptor_budget();
  const std::uint64_t allowed = tarnwell_lib::script::connection_descriptors(1024);

  const std::size_t proxy_share = (allowed - http::kMaxConnections) / mt::kDescriptorsPerConnection;

  // The proxy alone never takes the PAC server's share: browsers still get the script, instead of
  // going to every site directly.
  std::string opened = proxy_alone.open(600, {proxy.port()});
  check(opened == "opened 600", "the proxy alone: " + opened);
  check(eventually([&] { return proxy.open_connections() == proxy_share; }),
        "the proxy alone holds " + std::to_string(proxy.open_connections()));
  const std::string proxy_alone_full =
      "Proxy connection limit reached (352 connections open): 704 of the 768 descriptors for connections are held, 0 "
      "by the PAC server and 704 by the proxy; new connections are closed until others end";
  check(eventually([&] { return !logs.warnings().empty(); }), "no warning from the proxy alone");
  check(http_exchange(pac_port, get("/")).body == "PAC Server is running!",
        "the PAC server did not answer while the proxy was flooded");
  proxy_alone.release();
  check(eventually([&] { return budget->held() == 0; }), "held after the proxy's holder ended " +
                                                              std::to_string(budget->held()));
  // The proxy warns again each time it runs out anew, which it may do while the holder lets go
  // (connections still waiting to be accepted meet a budget not yet given back).
  const std::size_t alone = logs.warnings().size();
  for (const auto& r : logs.warnings()) check(r.message == proxy_alone_full, "the proxy alone: " + r.message);

  // The PAC server alone keeps its few connections and closes the rest at once: the proxy's share
  // stays free, and the proxy serves the browser.
  opened = pac_flood.open(900, {pac_port});
  check(opened == "opened 900", "the PAC flood: " + opened);
  check(logs.wait_for("[PAC Server] connection limit reached"), "no warning from the PAC server");
  check(budget->held(Holder::PacServer) == http::kMaxConnections,
        "the PAC server holds " + std::to_string(budget->held(Holder::PacServer)));
  {
    const int browser = connect_loopback(proxy.port());
    send_all(browser, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
    check(read_to_end(browser) == mt::plain_block(), "the proxy did not answer while the PAC server was flooded");
    ::close(browser);
  }

  // Then the proxy too: together the two hold what the budget allows, no more.
  opened = proxy_flood.open(600, {proxy.port()});
  check(opened == "opened 600", "the proxy flood: " + opened);
  check(eventually([&] { return budget->held() == allowed; }), "held " + std::to_string(budget->held()));
  check(proxy.open_connections() == proxy_share, "the proxy holds " + std::to_string(proxy.open_connections()));
  // Each server's warning names it, and the proxy's tells who holds the descriptors. The proxy's
  // comes with the first connection it refuses, which may be after the count above.
  check(eventually([&] { return logs.warnings().size() >= alone + 2; }), "no warning from the proxy");
  const std::vector<std::string> warnings = {
      "[PAC Server] connection limit reached (64 connections open): the PAC server keeps at most 64; new "
      "connections are closed until others end",
      "Proxy connection limit reached (352 connections open): 768 of the 768 descriptors for connections are held, 64 "
      "by the PAC server and 704 by the proxy; new connections are closed until others end"};
  std::vector<std::string> told;
  for (const auto& r : logs.warnings()) told.push_back(r.message);
  told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(alone));
  check(told == warnings, "warnings: " + testing::PrintToString(told));
  const int late = connect_loopback(pac_port);
  check(late >= 0 && closed_unanswered(late), "the connection beyond the budget was kept");
  if (late >= 0) ::close(late);

  // The rest of the application still works: the pages save their settings, the sign-in listener
  // starts and takes the browser's redirect, files open.
  tarnwell_lib::store::Registry registry(tarnwell_lib::store::Options{
      .dir = dir.path() / "data",
      .secrets = std::make_shared<tarnwell_lib::InMemorySecretStore>(),
      .timers = std::make_shared<ManualClock>(),
      .autosave_delay = std::chrono::milliseconds(100),
      .now = {}});
  tarnwell_lib::host::StoreService store_service([&](const std::string& name) { return registry.open(name); },
                                                 [](const std::string&, const Json&) {});
  const auto call = [](tarnwell_lib::host::PlatformService& service, const std::string& op, Json args) {
    std::optional<tarnwell_lib::Result<Json>> answer;
    tarnwell_lib::host::ServiceCall c{{service.service(), op}, std::move(args), false, "main",
                                      [&](tarnwell_lib::Result<Json> r) { answer = std::move(r); }};
    service.handle(c);
    return answer.value_or(tarnwell_lib::err("no answer"));
  };
  check(static_cast<bool>(call(store_service, "set", {{"key", "theme"}, {"value", "dark"}})), "store set");
  const auto saved = call(store_service, "save", Json::object());
  check(static_cast<bool>(saved), "store save: " + (saved ? std::string() : saved.error()));
  check(read_file(dir.path() / "data" / "store.json").find("dark") != std::string::npos, "store.json");

  std::atomic<int> redirects{0};
  tarnwell_lib::platform::oauth::LoopbackListener listener([&](const std::string&) { ++redirects; });
  tarnwell_lib::host::OauthService oauth(listener);
  const auto started = call(oauth, "start", {{"config", {{"ports", Json::array()}, {"response", "<p>Signed in</p>"}}}});
  check(started && started->is_number_integer(), "sign-in listener: " + (started ? started->dump() : started.error()));
  if (started && started->is_number_integer()) {
    const auto answer = http_exchange(started->get<std::uint16_t>(), get("/callback?code=c"));
    check(answer.status == 200 && eventually([&] { return redirects.load() == 1; }), "the redirect did not land");
  }
  std::vector<int> files;
  for (int i = 0; i < 100; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  check(std::none_of(files.begin(), files.end(), [](int fd) { return fd < 0; }), "out of descriptors");
  for (int fd : files) {
    if (fd >= 0) ::close(fd);
  }

  // Once the holders let go, the budget is free again and the PAC server answers.
  pac_flood.release();
  proxy_flood.release();
  check(eventually([&] { return budget->held() == 0; }), "descriptors held after the holder ended");
  check(http_exchange(pac_port, get("/")).body == "PAC Server is running!", "no answer after the holder ended");
  proxy.stop(nullptr);
  pac.stop(bus);
  std::fprintf(stderr, "%s\n", failure.empty() ? "all good" : failure.c_str());
  std::_Exit(failure.empty() ? 0 : 1);
}

TEST(PacServerLimits, AFloodOfConnectionsToBothServersLeavesTheAppItsDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(flood_both_servers_under_a_low_limit(), ::testing::ExitedWithCode(0), "all good");
}

TEST(DescriptorBudget, KeepsTheReserveFreeForTheRestOfTheApp) {
  std::uint64_t limit = 1024;
  DescriptorBudget budget([&] { return limit; });
  std::vector<DescriptorBudget::Share> shares;
  for (int i = 0; i < 10; ++i) shares.push_back(*budget.take(1, Holder::PacServer));
  while (auto share = budget.take(2, Holder::Proxy)) shares.push_back(std::move(*share));
  EXPECT_EQ(shares.size(), 10u + 352u);
  EXPECT_EQ(budget.usage(), "714 of the 768 descriptors for connections are held, 10 by the PAC server and 704 by the proxy");
  // What the proxy left is the PAC server's share: it takes that, and no more.
  for (int i = 0; i < 54; ++i) shares.push_back(*budget.take(1, Holder::PacServer));
  EXPECT_FALSE(budget.take(1, Holder::PacServer));
  EXPECT_EQ(budget.held(), 768u);
  shares.pop_back();  // a connection ends: its descriptor is free again
  EXPECT_FALSE(budget.take(2, Holder::Proxy)) << "the proxy took the PAC server's share";
  EXPECT_TRUE(budget.take(1, Holder::PacServer));
  EXPECT_EQ(budget.held(), 767u);  // and that share is back too, the moment it went
  EXPECT_EQ(budget.held(Holder::PacServer), 63u);
  EXPECT_EQ(budget.held(Holder::Proxy), 704u);
  limit = 4096;  // a limit raised later counts at once
  EXPECT_TRUE(budget.take(3, Holder::Proxy));
  shares.clear();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.usage(), "0 of the 3072 descriptors for connections are held, 0 by the PAC server and 0 by the proxy");

  // The limit, then what all connections, the PAC server's and the proxy's may hold under it.
  struct Case {
    std::uint64_t limit, all, pac, proxy;
  };
  const std::vector<Case> cases = {
      {1024, 768, 64, 704}, {65536, 49152, 64, 49088}, {256, 2, 2, 2}, {100, 2, 2, 2}, {2048, 1536, 64, 1472}};
  for (const auto& c : cases) {
    EXPECT_EQ(tarnwell_lib::script::connection_descriptors(c.limit), c.all) << c.limit;
    EXPECT_EQ(tarnwell_lib::script::connection_descriptors(c.limit, Holder::PacServer), c.pac) << c.limit;
    EXPECT_EQ(tarnwell_lib::script::connection_descriptors(c.limit, Holder::Proxy), c.proxy) << c.limit;
  }
}

TEST(PacServer, ProcessWideCommandsShareOneServer) {
  RecordingBus bus;
  const auto port = unused_loopback_port();
  tarnwell_lib::script::pac::start_pac_server(bus, port, 50000, {"a.test"});
  ASSERT_TRUE(bus.wait_for(kEvent, 2));
  EXPECT_TRUE(tarnwell_lib::script::pac::is_pac_server_running(bus));
  EXPECT_EQ(http_exchange(port, get("/")).body, "PAC Server is running!");
  tarnwell_lib::script::pac::stop_pac_server(bus);
  EXPECT_FALSE(tarnwell_lib::script::pac::is_pac_server_running(bus));
  EXPECT_EQ(flags(bus), (std::vector<bool>{true, true, true, false, false}));
}

}  // namespace
