// The intercepting proxy end to end on loopback: real TLS clients (ours and the curl program),
// a local TLS origin and a test CA made at run time.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "app_context.hpp"
#include "clock.hpp"
#include "events.hpp"
#include "process.hpp"
#include "script/block_page.hpp"
#include "script/test_mitm.hpp"
#include "support.hpp"
#include "support/connection_holder.hpp"

using namespace tarnwell_lib;
using namespace tarnwell_lib::script;
using namespace mitm_test;
namespace mt = tarnwell_lib::script::test_mitm;

TEST(HeadReading, AssemblesOneByteReadsAndKeepsWhatFollows) {
  const std::string request = "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n";
  const std::string hello = "\x16\x03\x01 tls bytes";
  mt::HeadReader reader;
  const std::string all = request + hello;
  std::size_t fed = 0;
  while (fed < request.size() && !reader.feed(all.substr(fed, 1))) ++fed;
  EXPECT_EQ(fed, request.size() - 1);  // stopped at the last byte of the terminator
  EXPECT_EQ(reader.head(), request);
  EXPECT_EQ(reader.prebuf(), "");

  mt::HeadReader together;
  EXPECT_TRUE(together.feed(all));
  EXPECT_EQ(together.head(), request);
  EXPECT_EQ(together.prebuf(), hello);

  mt::HeadReader oversize;
  const std::string chunk(1024, 'a');
  int reads = 0;
  while (!oversize.feed(chunk)) ++reads;
  EXPECT_EQ(reads, 64);  // 65 reads of 1,024 bytes: more than 65,536 held
  EXPECT_EQ(oversize.head().size(), 66560u);
  EXPECT_EQ(oversize.prebuf(), "");
}

TEST(HostMatching, LowerCasesStripsOneDotAndMatchesSubdomainsOnly) {
  const mt::BlockedSet blocked{"blocked.test", "UPPER.test"};
  struct Case {
    std::string raw;
    bool blocked;
  };
  for (const auto& c : std::vector<Case>{{"blocked.test", true},
                                         {"BLOCKED.Test.", true},
                                         {"www.Blocked.test", true},
                                         {"a.b.blocked.test.", true},
                                         {"notblocked.test", false},
                                         {"blocked.test..", false},
                                         {"upper.test", false},  // entries are compared as written
                                         {"ΣBLOCKED.test", false}}) {
    EXPECT_EQ(mt::is_blocked(blocked, mt::normalize_host(c.raw)), c.blocked) << c.raw;
  }
  EXPECT_EQ(mt::normalize_host("ÄBC.Test."), "äbc.test");
  EXPECT_EQ(mt::target_host("Blocked.test:443"), "Blocked.test");
  EXPECT_EQ(mt::target_host("[::1]:443"), "::1");
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_file_ = dir_.path() / "root.pem";
    write_file(root_file_, ca_.cert_pem());
    // The proxy's connector trusts the test root through OpenSSL's default locations.
    env_.set("SSL_CERT_FILE", root_file_.string());
    env_.set("SSL_CERT_DIR", (dir_.path() / "no-certs").string());
    auto leaf = ca_.issue({"blocked.test", "www.blocked.test", "localhost"});
    leaf_.replace(leaf.cert_pem, leaf.key_pem);
    bus_->listen("mitm_server_running", [this](const std::string&, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(payload.get<bool>());
    });
  }
  void TearDown() override {
    if (server_) server_->stop(nullptr);
    for (auto& t : runs_) t.join();
  }

  // Starts a run on its own thread and waits until it listens.
  void start(std::vector<std::string> domains, std::uint16_t port = 0) {
    if (!server_) server_ = std::make_unique<mt::MitmServer>(mt::Config{"127.0.0.1", port, timers_}, leaf_);
    const std::size_t trues = count_events(true);
    runs_.emplace_back([this, domains] {
      auto r = server_->start(bus_.get(), domains);
      std::lock_guard lock(mu_);
      results_.push_back(r ? std::string() : r.error());
    });
    ASSERT_TRUE(eventually([&] { return count_events(true) > trues; }));
    port_ = server_->port();
  }
  std::size_t count_events(bool value) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), value));
  }

  // Sends bytes on a new connection and reads until the proxy closes.
  std::string exchange(const std::string& bytes) {
    int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    send_all(fd, bytes);
    std::string out = read_to_end(fd);
    ::close(fd);
    return out;
  }

  TlsClient::Options client(const std::string& host) {
    TlsClient::Options o;
    o.root_pem = ca_.cert_pem();
    o.host = host;
    return o;
  }

  process::Output curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"--silent", "--show-error", "--proxy", "http://127.0.0.1:" + std::to_string(port_),
                                    "--cacert", root_file_.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto out = process::run({.program = "curl", .args = all, .stdin_mode = process::StdinMode::Null, .stdin_data = {},
                             .cwd = {}, .env = {{"HOME", dir_.path().string()}}});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : process::Output{};
  }

  TempDir dir_;
  ScopedEnv env_;
  LogCapture logs_;
  TestCa ca_;
  fs::path root_file_;
  ca::LeafStore leaf_;
  std::shared_ptr<EventBus> bus_ = make_event_bus();
  std::shared_ptr<TimerService> timers_;  // set before start() to time the accept-error pause
  std::unique_ptr<mt::MitmServer> server_;
  std::vector<std::thread> runs_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<bool> events_;
  std::vector<std::string> results_;
};

std::string expected_block_response() {
  const auto page = block_page::html();
  return mt::block_page_header(page.size()) + std::string(page);
}

TEST_F(ProxyTest, BlockedHostGetsTheBlockPageInsideTls) {
  start({"blocked.test"});
  const std::string expected = expected_block_response();

  // The request head one byte per write; the host in capitals.
  {
    int fd = connect_loopback(port_);
    for (char c : std::string("CONNECT BLOCKED.Test:443 HTTP/1.1\r\n\r\n")) send_all(fd, std::string(1, c));
    EXPECT_EQ(read_exactly(fd, mt::kTunnelEstablished.size()), mt::kTunnelEstablished);
    TlsClient tls(fd, client("blocked.test"));
    ASSERT_TRUE(tls.handshake()) << tls.error();
    // The browser's request, its head in two writes: the answer follows the whole head.
    ASSERT_TRUE(tls.write("GET / HTTP/1.1\r\nHost: blocked.test\r\n"));
    ASSERT_TRUE(tls.write("Accept: text/html\r\n\r\n"));
    EXPECT_EQ(tls.read_to_end(), expected);
  }
  // The tunnel request and the ClientHello in one write; a subdomain with a trailing dot.
  {
    int fd = connect_loopback(port_);
    TlsClient tls(fd, client("www.blocked.test"));
    std::string reply;
    ASSERT_TRUE(tls.handshake("CONNECT Www.Blocked.TEST.:443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size(), &reply))
        << tls.error();
    EXPECT_EQ(reply, mt::kTunnelEstablished);
    ASSERT_TRUE(tls.write("GET /news HTTP/1.1\r\nHost: www.blocked.test\r\n\r\n"));
    EXPECT_EQ(tls.read_to_end(), expected);
  }
  // A client that closes its side without a request still gets the page.
  {
    int fd = connect_loopback(port_);
    TlsClient tls(fd, client("blocked.test"));
    ASSERT_TRUE(tls.handshake("CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size())) << tls.error();
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(tls.read_to_end(), expected);
  }
  EXPECT_TRUE(logs_.mentions("BLOCK CONNECT (show page) to blocked.test from 127.0.0.1:"));
  EXPECT_TRUE(logs_.mentions("BLOCK CONNECT (show page) to www.blocked.test from 127.0.0.1:"));

  // curl as the browser.
  auto out = curl({"--include", "https://blocked.test/"});
  EXPECT_TRUE(out.success()) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("HTTP/1.1 403 Forbidden"), std::string::npos);
  EXPECT_EQ(out.stdout_text.substr(out.stdout_text.size() - block_page::html().size()), block_page::html());
}

TEST_F(ProxyTest, TlsProfileOfTheBrowserSide) {
  start({"blocked.test"});
  {
    int fd = connect_loopback(port_);
    TlsClient tls(fd, client("blocked.test"));
    ASSERT_TRUE(tls.handshake("CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()));
    EXPECT_EQ(SSL_version(tls.ssl()), TLS1_2_VERSION);
    EXPECT_STREQ(SSL_get_cipher_name(tls.ssl()), "ECDHE-RSA-CHACHA20-POLY1305");  // the server's order wins
    EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(tls.ssl())), 1);                  // the leaf alone
  }
  {
    auto opts = client("blocked.test");
    opts.max_version = TLS1_2_VERSION;
    opts.cipher_list = "DHE-RSA-AES128-GCM-SHA256";
    int fd = connect_loopback(port_);
    TlsClient tls(fd, opts);
    ASSERT_TRUE(tls.handshake("CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()))
        << tls.error();
    EVP_PKEY* dh = nullptr;
    ASSERT_EQ(SSL_get_peer_tmp_key(tls.ssl(), &dh), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(dh), 2048);  // ffdhe2048
    EVP_PKEY_free(dh);
  }
  {
    auto opts = client("blocked.test");
    opts.min_version = TLS1_3_VERSION;
    int fd = connect_loopback(port_);
    TlsClient tls(fd, opts);
    EXPECT_FALSE(tls.handshake("CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()));
  }
}

std::string oversize_head() {
  std::string head = "GET / HTTP/1.1\r\nHost: blocked.test\r\nX: ";
  head.append(mt::kHeadLimit + 1 - head.size(), 'a');
  return head;
}

TEST_F(ProxyTest, PlainRequestsAndOddHeads) {
  start({"blocked.test"});
  const std::string refusal(mt::kPlainRefusal);
  struct Case {
    std::string name;
    std::string bytes;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"blocked host, mixed case and port", "GET http://x/ HTTP/1.1\r\nHost: BlOcKeD.test:8080\r\n\r\n",
       mt::plain_block()},
      {"subdomain with trailing dot", "GET / HTTP/1.1\r\nhost:  www.blocked.test.\r\n\r\n", mt::plain_block()},
      {"allowed host", "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n", refusal},
      {"no host line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", refusal},
      {"host line with a leading blank", "GET / HTTP/1.1\r\n Host: blocked.test\r\n\r\n", refusal},
      {"lower-case connect is plain", "connect blocked.test:443 HTTP/1.1\r\n\r\n", refusal},
      {"connect without a target", "CONNECT    \r\n\r\n", ""},
      // Exactly one byte over the limit, so the proxy reads everything sent before it answers.
      {"oversize head without terminator", oversize_head(), mt::plain_block()},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.bytes), c.reply) << c.name;
  EXPECT_EQ(mt::plain_block().size(), 128u);
  EXPECT_EQ(refusal.size(), 47u);
  EXPECT_TRUE(logs_.mentions("BLOCK HTTP to blocked.test from 127.0.0.1:"));
  EXPECT_TRUE(logs_.mentions("Unhandled plain HTTP from 127.0.0.1:"));

  // A tunnel line and one CR LF, then the client goes away.
  {
    int fd = connect_loopback(port_);
    send_all(fd, "CONNECT blocked.test:443 HTTP/1.1\r\n");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return logs_.mentions("connection error: client closed before sending request"); }));
}

TEST_F(ProxyTest, AllowedHostIsRelayedBothWaysAndOutlivesStop) {
  TlsOrigin origin(ca_.issue({"localhost"}));
  start({"blocked.test"});
  const std::string target = "localhost:" + std::to_string(origin.port());

  // curl posts 1 MiB through the tunnel; the origin sends it back.
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7919) % 26);
  write_file(dir_.path() / "up.bin", payload);
  auto out = curl({"-H", "Expect:", "--data-binary", "@" + (dir_.path() / "up.bin").string(), "-o",
                   (dir_.path() / "down.bin").string(), "https://" + target + "/echo"});
  EXPECT_TRUE(out.success()) << out.stderr_text;
  EXPECT_TRUE(read_file(dir_.path() / "down.bin") == payload);
  EXPECT_TRUE(logs_.mentions("ALLOW CONNECT to " + target + " from 127.0.0.1:"));

  // A tunnel opened before stop_mitm goes on relaying after it.
  int fd = connect_loopback(port_);
  TlsClient tls(fd, client("localhost"));
  ASSERT_TRUE(tls.handshake("CONNECT " + target + " HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()));
  const std::string half(256 * 1024, 'x');
  ASSERT_TRUE(tls.write("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(2 * half.size()) +
                        "\r\n\r\n" + half));
  server_->stop(bus_.get());
  EXPECT_FALSE(server_->running_flag());
  EXPECT_TRUE(eventually([&] {
    int probe = connect_loopback(port_);
    if (probe >= 0) ::close(probe);
    return probe < 0;
  }));
  ASSERT_TRUE(tls.write(half));
  std::string reply = tls.read_to_end();
  ASSERT_GE(reply.size(), 2 * half.size());
  EXPECT_EQ(reply.substr(reply.size() - 2 * half.size()), half + half);
  EXPECT_TRUE(logs_.mentions("Proxy shutdown requested; closing listener."));
  EXPECT_TRUE(logs_.mentions("Proxy stopped"));
}

TEST_F(ProxyTest, AProcessStartedWhileItListensDoesNotKeepThePortAfterStop) {
  start({"blocked.test"});
  // Started the way WebKit starts its helpers: every descriptor not marked close-on-exec goes along.
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  server_->stop(bus_.get());
  EXPECT_TRUE(eventually([&] {
    int probe = connect_loopback(port_);
    if (probe >= 0) ::close(probe);
    return probe < 0;
  })) << "the port still accepts connections after stop";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(ProxyTest, UpstreamThatCannotBeTrustedOrReachedGetsNoRelay) {
  TestCa stranger("Someone Else");
  TlsOrigin wrong_name(ca_.issue({"elsewhere.test"}));
  TlsOrigin untrusted(stranger.issue({"localhost"}));
  TlsOrigin partial_wildcard(ca_.issue({"local*"}));
  start({"blocked.test"});

  for (auto port : {wrong_name.port(), untrusted.port(), partial_wildcard.port()}) {
    int fd = connect_loopback(port_);
    TlsClient tls(fd, client("localhost"));
    ASSERT_TRUE(tls.handshake("CONNECT localhost:" + std::to_string(port) + " HTTP/1.1\r\n\r\n",
                              mt::kTunnelEstablished.size()));
    tls.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(tls.read_to_end(), "") << port;  // closed without any response
  }
  EXPECT_TRUE(eventually([&] { return logs_.count_containing("connection error: ") >= 3; }));

  const std::string target = "localhost:" + std::to_string(unused_loopback_port());
  int fd = connect_loopback(port_);
  TlsClient tls(fd, client("localhost"));
  ASSERT_TRUE(tls.handshake("CONNECT " + target + " HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()));
  EXPECT_EQ(tls.read_to_end(), mt::gateway_failure_header() + std::string(mt::kGatewayFailureBody));
  EXPECT_EQ(mt::kGatewayFailureBody.size(), 87u);
  EXPECT_TRUE(eventually([&] { return logs_.mentions("failed to connect to upstream host " + target + ": "); }));
}

TEST_F(ProxyTest, FailedStartsLeaveTheFlagTruthful) {
  // No leaf: the start fails at once and the flag does not claim a running proxy.
  ca::LeafStore empty;
  mt::MitmServer bare(mt::Config{"127.0.0.1", 0}, empty);
  auto r = bare.start(bus_.get(), {"blocked.test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Missing certificate or private key");
  EXPECT_FALSE(bare.is_running(nullptr));
  EXPECT_EQ(count_events(true), 0u);
  bool logged = false;
  for (const auto& rec : logs_.records()) {
    logged |= rec.level == log::Level::Error &&
              rec.message == "proxy exited with error: Missing certificate or private key";
  }
  EXPECT_TRUE(logged);

  // Port taken by a run of the same slot: the second start fails, the first keeps serving.
  const std::uint16_t fixed = unused_loopback_port();
  start({"blocked.test"}, fixed);
  auto second = server_->start(bus_.get(), {"other.test"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "bind to 127.0.0.1:" + std::to_string(fixed));
  EXPECT_TRUE(server_->is_running(nullptr));
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), mt::plain_block());

  // Stop, then a new start on the same port serves the new list.
  server_->stop(bus_.get());
  EXPECT_FALSE(server_->is_running(bus_.get()));
  start({"other.test"}, fixed);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: other.test\r\n\r\n"), mt::plain_block());
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), std::string(mt::kPlainRefusal));

  // Stop with nothing running is harmless and tells false.
  server_->stop(bus_.get());
  const std::size_t falses = count_events(false);
  server_->stop(bus_.get());
  EXPECT_EQ(count_events(false), falses + 1);
}

TEST_F(ProxyTest, BridgeCapabilityRunsTheSlot) {
  mt::MitmServer slot(mt::Config{"127.0.0.1", 0}, leaf_);
  auto proxy = mt::make_intercepting_proxy(slot);
  AppContext app;
  app.events = bus_;
  std::thread run([&] { proxy->run(app, {"blocked.test"}); });
  ASSERT_TRUE(eventually([&] { return count_events(true) > 0; }));
  EXPECT_TRUE(proxy->is_running(app));
  port_ = slot.port();
  run.join();  // the task ends once the proxy listens; the proxy goes on serving
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"), mt::plain_block());
  proxy->stop(app);
  EXPECT_FALSE(proxy->is_running(app));
  EXPECT_TRUE(eventually([&] { return logs_.mentions("Proxy stopped"); }));
}

TEST_F(ProxyTest, SitesAreMatchedAsBrowsersNameTheirHosts) {
  // The lists as the user typed them, through the command's body: capitals, a name in its own
  // script (browsers name it in its ASCII form), a port, the trailing dot of a fully qualified
  // name.
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> blocked;  // plain HTTP hosts that get the block page
    std::string allowed;               // one that does not
  };
  const std::vector<Case> cases = {
      {{"Blocked.TEST", "B\u00fccher.Example"}, {"blocked.test", "shop.xn--bcher-kva.example"}, "example.test"},
      {{"Blocked.test:8080", "example.com."}, {"blocked.test", "www.example.com"}, "example.org"},
  };
  for (const auto& c : cases) {
    mt::MitmServer slot(mt::Config{"127.0.0.1", 0}, leaf_);
    auto proxy = mt::make_intercepting_proxy(slot);
    AppContext app;
    app.events = bus_;
    proxy->run(app, c.entries);
    ASSERT_TRUE(slot.running_flag());
    port_ = slot.port();
    {
      int fd = connect_loopback(port_);
      TlsClient tls(fd, client("blocked.test"));
      ASSERT_TRUE(tls.handshake("CONNECT www.blocked.test:443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()))
          << tls.error();
      ASSERT_TRUE(tls.write("GET / HTTP/1.1\r\nHost: www.blocked.test\r\n\r\n"));
      EXPECT_EQ(tls.read_to_end(), expected_block_response()) << c.entries.front();
    }
    for (const auto& host : c.blocked) {
      EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), mt::plain_block()) << host;
    }
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: " + c.allowed + "\r\n\r\n"), std::string(mt::kPlainRefusal));
    proxy->stop(app);
  }
}

// Runs the process out of descriptors: lowers the soft limit just above the highest one in use and
// fills every free number, keeping one back for the caller. Undone on release or destruction.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 16);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    ::close(fillers_.back());  // the caller's one
    fillers_.pop_back();
  }
  ~DescriptorShortage() { release(); }
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST_F(ProxyTest, AcceptErrorsPauseTheListenerInsteadOfSpinning) {
#ifdef TARNWELL_SANITIZED
  // UndefinedBehaviorSanitizer checks a vtable by writing it into a pipe; with no descriptor left
  // that fails and every virtual call reads as a bad one. The plain build runs this test.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  auto clock = std::make_shared<ManualClock>();
  timers_ = clock;
  start({"blocked.test"});
  const auto attempts = [&] { return logs_.count_containing("accept error: "); };

  DescriptorShortage shortage;
  // The connection completes in the backlog; the proxy has no descriptor to accept it with.
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);

  // One failed accept, then the listener waits on the clock: no further attempt while it stands.
  ASSERT_TRUE(eventually([&] { return attempts() >= 1 && clock->pending() == 1; }));
  EXPECT_EQ(attempts(), 1u);
  EXPECT_TRUE(logs_.mentions("accept error: Too many open files"));
  clock->advance(mt::kAcceptErrorPause - std::chrono::milliseconds(1));
  EXPECT_EQ(clock->pending(), 1u);
  EXPECT_EQ(attempts(), 1u);

  // A second of clock time: one attempt per pause.
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return attempts() == 2 && clock->pending() == 1; }));
  for (int i = 0; i < 9; ++i) {
    clock->advance(mt::kAcceptErrorPause);
    ASSERT_TRUE(eventually([&] { return attempts() == 3u + i && clock->pending() == 1; })) << i;
  }
  EXPECT_EQ(attempts(), 11u);

  // Descriptors free again: after the pause the waiting connection is served.
  shortage.release();
  clock->advance(mt::kAcceptErrorPause);
  send_all(fd, "GET / HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n");
  EXPECT_EQ(read_to_end(fd), mt::kPlainRefusal);
  ::close(fd);
  EXPECT_EQ(attempts(), 11u);
}

// Whether the proxy has closed the connection (end of stream or reset waiting), without waiting.
bool closed_by_proxy(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST_F(ProxyTest, ConnectionsThatStallAreDroppedButIdleTunnelsStay) {
  auto clock = std::make_shared<ManualClock>();
  timers_ = clock;
  TlsOrigin origin(ca_.issue({"localhost"}));
  start({"blocked.test"});
  const std::string allowed_target = "localhost:" + std::to_string(origin.port());

  // Nothing sent after connecting; a tunnel request to a blocked and to an allowed host, then no
  // TLS handshake.
  const int silent = connect_loopback(port_);
  const int blocked = connect_loopback(port_);
  send_all(blocked, "CONNECT blocked.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_exactly(blocked, mt::kTunnelEstablished.size()), mt::kTunnelEstablished);
  const int allowed = connect_loopback(port_);
  send_all(allowed, "CONNECT " + allowed_target + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_exactly(allowed, mt::kTunnelEstablished.size()), mt::kTunnelEstablished);
  // A tunnel that is established and then idles.
  const int idle = connect_loopback(port_);
  TlsClient tls(idle, client("localhost"));
  ASSERT_TRUE(tls.handshake("CONNECT " + allowed_target + " HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()))
      << tls.error();
  // One deadline per stalled connection; the tunnel's are over.
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 4 && clock->pending() == 3; }));

  clock->advance(std::chrono::milliseconds(mt::kRequestHeadDeadline) - std::chrono::milliseconds(1));
  static_assert(mt::kRequestHeadDeadline == mt::kHandshakeDeadline);
  for (int fd : {silent, blocked, allowed, idle}) EXPECT_FALSE(closed_by_proxy(fd)) << fd;

  clock->advance(std::chrono::milliseconds(1));
  for (int fd : {silent, blocked, allowed}) {
    EXPECT_EQ(read_to_end(fd), "") << fd;
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
  EXPECT_TRUE(logs_.mentions("connection error: no complete request head within 30 s"));
  EXPECT_EQ(logs_.count_containing("connection error: TLS handshake not complete within 30 s"), 2u);

  // Hours later the idle tunnel still relays: no deadline is left on it (the linger begins only
  // once the server has answered and ended).
  clock->advance(std::chrono::hours(3));
  EXPECT_FALSE(closed_by_proxy(idle));
  EXPECT_EQ(clock->pending(), 0u);
  ASSERT_TRUE(tls.write("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"));
  const std::string reply = tls.read_to_end();
  EXPECT_EQ(reply.substr(reply.size() >= 5 ? reply.size() - 5 : 0), "hello") << reply;
}

// A listening socket on 127.0.0.1 that takes connections (into its queue) and never says a word.
// With `room` 0 and one connection queued it takes no more: a connection to it stays unanswered.
class MuteOrigin {
 public:
  explicit MuteOrigin(int room) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, room);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteOrigin() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Whether some socket of this machine still waits for its connection to 127.0.0.1:port to be
// taken (state SYN_SENT in the kernel's tables).
bool connecting_to(std::uint16_t port) {
  char tail[8];
  std::snprintf(tail, sizeof tail, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "02" && remote.ends_with(tail)) return true;
    }
  }
  return false;
}

// The real host of an allowed tunnel gets the browser's time: a host whose connection is never
// taken, or that takes it and never answers the TLS handshake, ends with the gateway failure page
// after kUpstreamDeadline instead of holding the tunnel for good.
TEST_F(ProxyTest, UpstreamsThatNeverAnswerGetTheGatewayPageAfterTheirDeadline) {
  auto clock = std::make_shared<ManualClock>();
  timers_ = clock;
  start({"blocked.test"});
  MuteOrigin silent(64);
  MuteOrigin full(0);
  const int filler = connect_loopback(full.port());
  ASSERT_GE(filler, 0);
  int taken = -1;  // the proxy's connection to the silent origin, kept open and never answered

  struct Case {
    const MuteOrigin& origin;
    std::function<bool()> upstream_under_way;  // the proxy's upstream deadline is armed by then
    std::string error;
  };
  const std::vector<Case> cases = {
      {full, [&] { return connecting_to(full.port()); }, "no connection within 30 s"},
      {silent,
       [&] {
         if (taken < 0) taken = ::accept4(silent.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
         pollfd hello{taken, POLLIN, 0};
         return taken >= 0 && ::poll(&hello, 1, 0) == 1;  // its handshake has begun
       },
       "TLS handshake not complete within 30 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string target = "localhost:" + std::to_string(c.origin.port());
    int fd = connect_loopback(port_);
    TlsClient tls(fd, client("localhost"));
    ASSERT_TRUE(tls.handshake("CONNECT " + target + " HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()));
    ASSERT_TRUE(eventually(c.upstream_under_way));
    ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
    clock->advance(std::chrono::milliseconds(mt::kUpstreamDeadline));
    EXPECT_EQ(tls.read_to_end(), mt::gateway_failure_header() + std::string(mt::kGatewayFailureBody));
    EXPECT_TRUE(eventually([&] { return logs_.mentions("failed to connect to upstream host " + target + ": " + c.error); }));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
  }
  ::close(filler);
  ::close(taken);
}

// Once one side of a tunnel has ended, what it sent is relayed, its end is passed on and the
// other side is closed too: neither a browser that left nor a server that is done holds the
// tunnel's descriptors while the other keeps its end open.
TEST_F(ProxyTest, TunnelsEndOnceEitherSideHasEnded) {
  TlsOrigin answering(ca_.issue({"localhost"}));
  TlsOrigin holding(ca_.issue({"localhost"}), /*hold_open=*/true);
  start({"blocked.test"});

  {
    SCOPED_TRACE("the browser leaves, the server keeps its end open");
    int fd = connect_loopback(port_);
    TlsClient tls(fd, client("localhost"));
    ASSERT_TRUE(tls.handshake("CONNECT localhost:" + std::to_string(holding.port()) + " HTTP/1.1\r\n\r\n",
                              mt::kTunnelEstablished.size()));
    ASSERT_TRUE(tls.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
  }
  {
    SCOPED_TRACE("the server is done, the browser keeps its end open");
    int fd = connect_loopback(port_);
    TlsClient tls(fd, client("localhost"));
    ASSERT_TRUE(tls.handshake("CONNECT localhost:" + std::to_string(answering.port()) + " HTTP/1.1\r\n\r\n",
                              mt::kTunnelEstablished.size()));
    ASSERT_TRUE(tls.write("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"));
    const std::string reply = tls.read_to_end();  // all of it, then the end
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << reply;
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
    ::close(fd);
  }
}

// A browser goes on writing while the end of a long answer is on its way to it (HTTP/2 window
// updates and pings do). Once the server has ended, the answer still arrives whole with its end,
// and the tunnel closes when the browser closes too; a browser that keeps its end open is let go
// kTunnelLinger later. What it writes meanwhile is read and dropped: no reset cuts the answer.
TEST_F(ProxyTest, ATunnelDeliversTheWholeAnswerWhileTheBrowserKeepsWriting) {
  auto clock = std::make_shared<ManualClock>();
  timers_ = clock;
  TlsOrigin origin(ca_.issue({"localhost"}));
  start({"blocked.test"});
  const std::string target = "localhost:" + std::to_string(origin.port());
  const std::size_t size = 4 << 20;
  const std::string body = pattern_bytes(size);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(size) + "\r\nConnection: close\r\n\r\n";

  for (const bool browser_closes : {true, false}) {
    SCOPED_TRACE(browser_closes ? "the browser closes once it has the answer" : "the browser keeps its end open");
    int fd = connect_loopback(port_);
    TlsClient tls(fd, client("localhost"));
    ASSERT_TRUE(tls.handshake("CONNECT " + target + " HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()));
    ASSERT_TRUE(tls.write("GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string reply = tls.read_to_end_writing(std::string(100, 'p'), std::chrono::milliseconds(10));
    EXPECT_EQ(reply.size(), head.size() + size);
    EXPECT_TRUE(reply == head + body);
    if (browser_closes) {
      ::shutdown(fd, SHUT_RDWR);
      EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
      EXPECT_EQ(clock->pending(), 0u);
      continue;
    }
    // The tunnel waits for the browser's end, the linger's length of clock time.
    ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
    clock->advance(mt::kTunnelLinger - std::chrono::milliseconds(1));
    EXPECT_EQ(server_->open_connections(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
    EXPECT_EQ(clock->pending(), 0u);
  }
}

// The proxy's own answers: a browser that goes on writing while the block page or the gateway
// failure page is on its way to it still gets all of it. This one has a small receive buffer and
// is busy elsewhere for a moment after its request, so the answer waits in the proxy's buffers.
TEST_F(ProxyTest, TheProxysOwnAnswersArriveWholeWhileTheBrowserKeepsWriting) {
  auto clock = std::make_shared<ManualClock>();
  timers_ = clock;
  start({"blocked.test"});
  struct Case {
    std::string name;
    std::string host;
    std::string target;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"block page", "blocked.test", "blocked.test:443", expected_block_response()},
      {"gateway failure page", "localhost", "localhost:" + std::to_string(unused_loopback_port()),
       mt::gateway_failure_header() + std::string(mt::kGatewayFailureBody)},
  };
  const std::string ping(100, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_loopback(port_, 2048);
    TlsClient tls(fd, client(c.host));
    ASSERT_TRUE(tls.handshake("CONNECT " + c.target + " HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()));
    ASSERT_TRUE(tls.write("POST / HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 100000\r\n\r\n"));
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      tls.write(ping);
    }
    EXPECT_EQ(tls.read_to_end_writing(ping, std::chrono::milliseconds(10)), c.answer);
    ::shutdown(fd, SHUT_RDWR);
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
    EXPECT_EQ(clock->pending(), 0u);
  }

  // A browser that keeps its end open after the block page is let go kTunnelLinger later.
  int fd = connect_loopback(port_);
  TlsClient tls(fd, client("blocked.test"));
  ASSERT_TRUE(tls.handshake("CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()));
  ASSERT_TRUE(tls.write("GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"));
  EXPECT_EQ(tls.read_to_end(), expected_block_response());
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
  clock->advance(mt::kTunnelLinger - std::chrono::milliseconds(1));
  EXPECT_EQ(server_->open_connections(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
  EXPECT_EQ(clock->pending(), 0u);
}

// Run in a child process of its own: it lowers the open-file limit for good.
[[noreturn]] void hold_more_connections_than_descriptors() {
  std::string failure;
  auto check = [&](bool good, const std::string& what) {
    if (!good && failure.empty()) failure = what;
  };
  TempDir dir;
  LogCapture logs;
  // Another local program that will open 1,100 connections to the proxy and keep them open, idle.
  tarnwell_test::ConnectionHolder holder;

  // What a desktop session gives a program whose hard limit is 1,024.
  const rlimit low{1024, 1024};
  check(setrlimit(RLIMIT_NOFILE, &low) == 0, "cannot lower the open-file limit");
  TestCa ca;
  auto leaf_pair = ca.issue({"blocked.test"});
  ca::LeafStore leaf;
  leaf.replace(leaf_pair.cert_pem, leaf_pair.key_pem);
  mt::MitmServer server(mt::Config{"127.0.0.1", 0, std::make_shared<ManualClock>()}, leaf);
  check(static_cast<bool>(server.start(nullptr, {"blocked.test"}, false)), "the proxy did not start");
  const std::size_t cap = server.max_connections();
  check(cap == mt::connection_cap(1024) && cap < 512, "cap " + std::to_string(cap));
  const std::string opened = holder.open(1100, {server.port()});
  check(opened == "opened 1100", "the holder: " + opened);

  // A connection of ours comes after all of them: the proxy closes it at once, having kept as many
  // as its cap allows.
  const int late = connect_loopback(server.port());
  check(late >= 0 && read_to_end(late).empty(), "the connection beyond the cap was answered");
  if (late >= 0) ::close(late);
  check(server.open_connections() == cap, "open connections: " + std::to_string(server.open_connections()));
  // The warning names the proxy and tells who holds the descriptors.
  std::vector<std::string> warnings;
  for (const auto& r : logs.warnings()) warnings.push_back(r.message);
  check(warnings == std::vector<std::string>{"Proxy connection limit reached (352 connections open): 704 of the 768 "
                                             "descriptors for connections are held, 0 by the PAC server and 704 by "
                                             "the proxy; new connections are closed until others end"},
        "warnings: " + testing::PrintToString(warnings));

  // The rest of the application still has descriptors: files open, the settings can be saved.
  std::vector<int> files;
  for (int i = 0; i < 100; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  check(std::none_of(files.begin(), files.end(), [](int fd) { return fd < 0; }), "out of descriptors");
  for (int fd : files) {
    if (fd >= 0) ::close(fd);
  }
  write_file(dir.path() / "store.json", "{}");
  check(read_file(dir.path() / "store.json") == "{}", "a file could not be written");

  // Once the holder lets go, connections are served again.
  holder.release();
  check(eventually([&] { return server.open_connections() == 0; }), "connections left after the holder ended");
  const int fd = connect_loopback(server.port());
  send_all(fd, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  check(read_to_end(fd) == mt::plain_block(), "no answer after the holder ended");
  ::close(fd);
  server.stop(nullptr);
  std::fprintf(stderr, "%s\n", failure.empty() ? "all good" : failure.c_str());
  std::_Exit(failure.empty() ? 0 : 1);
}

TEST(ProxyLimits, ConnectionsBeyondTheCapAreClosedSoTheAppKeepsItsDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hold_more_connections_than_descriptors(), ::testing::ExitedWithCode(0), "all good");
  // The budget less the PAC server's share, two descriptors a connection.
  EXPECT_EQ(mt::connection_cap(1024), 352u);
  EXPECT_EQ(mt::connection_cap(65536), 24544u);
  EXPECT_EQ(mt::connection_cap(100), 1u);
}

TEST_F(ProxyTest, StartRaisesALowOpenFileLimitAndNeverLowersIt) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t ceiling = saved.rlim_max == RLIM_INFINITY ? mt::kDescriptorLimit
                                                         : std::min<rlim_t>(saved.rlim_max, mt::kDescriptorLimit);
  if (ceiling <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 1024;  // what a desktop session gives a program
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  start({"blocked.test"});
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, ceiling);
  EXPECT_TRUE(logs_.mentions("open file limit raised from 1024 to " + std::to_string(ceiling)));

  // Already higher than the ceiling: left as it is.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max > mt::kDescriptorLimit) {
    rlimit high = saved;
    high.rlim_cur = mt::kDescriptorLimit + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &high), 0);
    mt::raise_descriptor_limit();
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, mt::kDescriptorLimit + 1);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}
