// The OAuth loopback listener: answers the browser's redirect and reports its address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes.hpp"
#include "foundation/support.hpp"
#include "platform/oauth_listener.hpp"
#include "support/log_capture.hpp"

using tarnwell_lib::platform::oauth::LoopbackListener;

namespace {

constexpr const char* kPage = "<!doctype html><title>Login Successful</title><p>Signed in</p>";

// Collects reported addresses.
struct Urls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  void add(const std::string& url) {
    std::lock_guard lock(mu);
    seen.push_back(url);
    cv.notify_all();
  }
  // Waits (generously) for the n-th address; a missing one fails the test, it is not a timing check.
  std::optional<std::string> nth(std::size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() > n; })) return std::nullopt;
    return seen[n];
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// A connected socket (-1 when refused). Reads give up after 30 s, so a test that waits in vain
// fails instead of hanging; it is not a timing check.
int connect_to(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the listener ended the connection: a read finds the end of the stream.
bool closed_by_listener(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// Sends raw bytes to an address and reads the whole reply (the listener closes after one).
std::optional<std::string> exchange(const char* ip, std::uint16_t port, const std::string& request) {
  const int fd = connect_to(ip, port);
  if (fd < 0) return std::nullopt;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

std::string get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}

class Listener : public ::testing::Test {
 protected:
  Urls urls;
  LoopbackListener listener{[this](const std::string& url) { urls.add(url); }};
};

TEST_F(Listener, AnswersThePageAndReportsTheWholeAddress) {
  auto port = listener.start({}, kPage);
  ASSERT_TRUE(port) << port.error();
  const std::string p = std::to_string(*port);

  auto reply = exchange("127.0.0.1", *port, get("/callback?code=abc%2F1&state=s-1", "localhost:" + p));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_TRUE(reply->ends_with(std::string("\r\n\r\n") + kPage));
  EXPECT_NE(reply->find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(reply->find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(reply->find("Referrer-Policy: no-referrer\r\n"), std::string::npos);
  EXPECT_EQ(urls.nth(0), "http://localhost:" + p + "/callback?code=abc%2F1&state=s-1");

  // The browser's Host is kept when it names this loopback port, else localhost stands in.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"127.0.0.1:" + p, "127.0.0.1:" + p},
      {"LOCALHOST:" + p, "localhost:" + p},
      {"[::1]:" + p, "[::1]:" + p},
      {"evil.example:" + p, "localhost:" + p},
      {"localhost:1", "localhost:" + p},
      {"localhost:" + p + "@evil.example", "localhost:" + p},
  };
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    ASSERT_TRUE(exchange("127.0.0.1", *port, get("/callback?code=" + std::to_string(i), hosts[i].first)));
    EXPECT_EQ(urls.nth(i + 1), "http://" + hosts[i].second + "/callback?code=" + std::to_string(i)) << hosts[i].first;
  }
}

TEST_F(Listener, OnlyGetAndHeadOfAPageAreReported) {
  auto port = listener.start({}, kPage);
  ASSERT_TRUE(port);
  const std::string host = "localhost:" + std::to_string(*port);
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {get("/favicon.ico", host), "HTTP/1.1 404 Not Found"},
      {"POST /callback?code=x HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET http://evil/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    auto reply = exchange("127.0.0.1", *port, c.request);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(c.status_line + "\r\n")) << reply->substr(0, 60);
  }
  auto head = exchange("127.0.0.1", *port, "HEAD /callback?code=h HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->ends_with("\r\n\r\n"));
  EXPECT_EQ(urls.nth(0), "http://" + host + "/callback?code=h");
  EXPECT_EQ(urls.count(), 1u);
}

TEST_F(Listener, BusyPortsAreSkippedAndOnlyLoopbackIsBound) {
  tarnwell_test::FakeServer holder;  // binds with SO_REUSEADDR only
  const auto busy = static_cast<std::uint16_t>(holder.port());

  auto refused = listener.start({busy}, kPage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to start OAuth listener: no free port among " + std::to_string(busy) +
                                 " (Address already in use (os error 98))");

  auto first = listener.start({}, kPage);
  ASSERT_TRUE(first);
  // A second listener on the same port is impossible; the list moves on.
  auto second = listener.start({busy, *first, 0}, kPage);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_NE(*second, busy);

  // 127.0.0.2 is loopback too, but not the address the listener bound.
  EXPECT_FALSE(exchange("127.0.0.2", *first, get("/callback?code=x", "localhost")));
  EXPECT_TRUE(exchange("127.0.0.1", *first, get("/callback?code=x", "localhost")));
}

// Any local program can connect, but only the user running the app is answered: a program of
// another user that sends a redirect of its own gets no answer, and nothing is reported.
TEST_F(Listener, ConnectionsOfAnotherUserAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user takes root";
  tarnwell_test::LogCapture logs;
  auto port = listener.start({}, kPage);
  ASSERT_TRUE(port);
  const std::string request = get("/callback?code=theirs", "localhost:" + std::to_string(*port));
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: another user's program.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = connect_to("127.0.0.1", *port);
    if (fd < 0) ::_exit(3);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's connection was answered";
  EXPECT_TRUE(logs.mentions("closed a connection from user 65534: the sign-in listener answers only user 0"));

  // The user's own browser is answered, and its address is the only one reported.
  auto reply = exchange("127.0.0.1", *port, get("/callback?code=ours", "localhost"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_EQ(urls.nth(0), "http://localhost:" + std::to_string(*port) + "/callback?code=ours");
  EXPECT_EQ(urls.count(), 1u);
}

TEST_F(Listener, CancelStopsByPort) {
  auto port = listener.start({}, kPage);
  ASSERT_TRUE(port);
  // An idle connection (a browser's preconnect) does not hold up the real redirect.
  const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(exchange("127.0.0.1", *port, get("/callback?code=1", "localhost")));
  EXPECT_TRUE(urls.nth(0));
  ::close(idle);

  EXPECT_EQ(listener.running_ports(), std::vector<std::uint16_t>{*port});
  ASSERT_TRUE(listener.cancel(*port));
  EXPECT_TRUE(listener.running_ports().empty());
  EXPECT_FALSE(exchange("127.0.0.1", *port, get("/callback?code=2", "localhost")));
  EXPECT_EQ(listener.cancel(*port).error(), "No OAuth listener is running on port " + std::to_string(*port));

  // The port can be taken again at once.
  auto again = listener.start({*port}, kPage);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *port);
}

// A listener with limits of the test's own.
class ListenerUnderLoad : public ::testing::Test {
 protected:
  tarnwell_lib::Result<std::uint16_t> start(tarnwell_lib::platform::oauth::ListenerLimits limits) {
    listener = std::make_unique<LoopbackListener>([this](const std::string& url) { urls.add(url); }, limits);
    return listener->start({}, kPage);
  }
  Urls urls;
  std::unique_ptr<LoopbackListener> listener;
};

// Other local programs can open connections to the listener and send nothing. They never keep
// the browser's redirect out: at the limit a new connection pushes out the oldest idle one.
TEST_F(ListenerUnderLoad, IdleConnectionsNeverKeepTheRedirectOut) {
  // Nothing ends by time here, so only pushing out makes room.
  auto port = start({.connections = 32, .head = std::chrono::hours(1), .total = std::chrono::hours(1)});
  ASSERT_TRUE(port);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(connect_to("127.0.0.1", *port));
    ASSERT_GE(idle.back(), 0);
  }
  auto reply = exchange("127.0.0.1", *port, get("/callback?code=c&state=s", "localhost"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_EQ(urls.nth(0), "http://localhost:" + std::to_string(*port) + "/callback?code=c&state=s");
  EXPECT_TRUE(closed_by_listener(idle.front())) << "the oldest idle connection made room";
  for (int fd : idle) ::close(fd);
}

// A local program keeps every place busy with partial request heads and reconnects whenever one
// of its connections is pushed out. What has arrived is read before anyone is pushed out, and the
// partial heads held longest go first, so the browser's redirect lands every time.
TEST_F(ListenerUnderLoad, AReconnectingFloodOfPartialHeadsNeverKeepsTheRedirectOut) {
  auto port = start({});
  ASSERT_TRUE(port);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 40; ++i) {
    flood.emplace_back([&] {
      while (!stop.load()) {
        const int fd = connect_to("127.0.0.1", *port);
        if (fd < 0) continue;
        ++connected;
        ::send(fd, "GET /a HTTP/1.1", 15, MSG_NOSIGNAL);
        // Held until the listener lets go of it.
        pollfd p{fd, POLLIN, 0};
        while (!stop.load() && ::poll(&p, 1, 50) == 0) {
        }
        ::close(fd);
      }
    });
  }
  // Every place is taken and the flood is already being pushed out and coming back.
  ASSERT_TRUE(tarnwell_test::eventually([&] { return connected.load() > 80; }));

  int landed = 0;
  for (int i = 0; i < 20; ++i) {
    auto reply = exchange("127.0.0.1", *port, get("/callback?code=" + std::to_string(i), "localhost"));
    if (reply && reply->starts_with("HTTP/1.1 200 OK\r\n")) ++landed;
  }
  stop.store(true);
  for (auto& t : flood) t.join();
  EXPECT_EQ(landed, 20);
  EXPECT_EQ(urls.count(), static_cast<std::size_t>(landed));
}

// A connection that has not sent its whole request head in time is dropped; one that has is
// answered and reported.
TEST_F(ListenerUnderLoad, ConnectionsWithoutARequestHeadInTimeAreDropped) {
  auto port = start({.connections = 32, .head = std::chrono::milliseconds(300), .total = std::chrono::hours(1)});
  ASSERT_TRUE(port);
  const int silent = connect_to("127.0.0.1", *port);
  const int partial = connect_to("127.0.0.1", *port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  const std::string half = "GET /callback?code=half HTTP/1.1\r\nHost: localhost\r\n";
  ::send(partial, half.data(), half.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(closed_by_listener(silent));
  EXPECT_TRUE(closed_by_listener(partial));
  ::close(silent);
  ::close(partial);

  auto reply = exchange("127.0.0.1", *port, get("/callback?code=whole", "localhost"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_EQ(urls.nth(0), "http://localhost:" + std::to_string(*port) + "/callback?code=whole");
  EXPECT_EQ(urls.count(), 1u);
}

}  // namespace
