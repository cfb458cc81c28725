// The HTTP client layer against a scripted local server.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes.hpp"
#include "http/client.hpp"

namespace http = tarnwell_lib::http;
using tarnwell_test::FakeServer;
using tarnwell_test::Scripted;

namespace {

http::Client client(http::Options o = {}) { return http::Client::build(o).value(); }

TEST(HttpClient, RefusesAddressesThatAreNotAbsoluteHttp) {
  FakeServer server;
  const std::string host_only = "127.0.0.1:" + std::to_string(server.port()) + "/x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///etc/passwd", "URL scheme is not allowed (file)"},
      {"FILE:///etc/passwd", "URL scheme is not allowed (file)"},
      {"ftp://127.0.0.1/x", "URL scheme is not allowed (ftp)"},
      {"/api/v1/user", "relative URL without a base"},
      {"", "empty address"},
      {host_only, "relative URL without a base"},  // no scheme guessing
      {"localhost:4000/callback", "URL scheme is not allowed (localhost)"},
      {"http://127.0.0.1/a b", "address holds a blank or a control character"},
      {std::string("http://127.0.0.1/a\0b", 20), "address holds a blank or a control character"},
  };
  for (const auto& [url, why] : cases) {
    http::Request req;
    req.url = url;
    auto r = client().send(req);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "invalid URL (" + url + "): " + why) << url;
  }
  EXPECT_TRUE(server.log().empty());
}

TEST(HttpClient, RefusesHeaderValuesWithLineBreaksBeforeSending) {
  FakeServer server;
  server.json("GET", "/x", 200, "{}");
  const std::vector<std::string> bad = {"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"};
  for (const std::string& value : bad) {
    http::Request req;
    req.url = server.base() + "/x";
    req.header("Authorization", value, true);
    auto r = client().send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid header: invalid value for header Authorization");
    EXPECT_EQ(r.error().find(value), std::string::npos);
  }
  http::Request req;
  req.url = server.base() + "/x";
  req.header("Bad Name", "v");
  EXPECT_EQ(client().send(req).error(), "invalid header: invalid header name");
  EXPECT_TRUE(server.log().empty());

  http::Request tab;
  tab.url = server.base() + "/x";
  tab.header("X-Tab", "a\tb");
  EXPECT_TRUE(client().send(tab));
}

TEST(HttpClient, RedirectsStayOnHttpAndKeepCredentialsOnTheirOrigin) {
  FakeServer first, other;
  other.json("GET", "/landing", 200, R"({"at":"other"})");
  first.json("GET", "/landing", 200, R"({"at":"first"})");
  first.script("GET", "/to-file", Scripted{302, "", "text/plain", {{"Location", "file:///etc/passwd"}}});
  first.script("GET", "/to-other", Scripted{302, "", "text/plain", {{"Location", other.base() + "/landing"}}});
  first.script("GET", "/to-self", Scripted{301, "", "text/plain", {{"Location", "/landing"}}});
  first.script("GET", "/loop", Scripted{302, "", "text/plain", {{"Location", "/loop"}}});

  auto send = [&](const std::string& path) {
    http::Request req;
    req.url = first.base() + path;
    req.header("Authorization", "Bearer secret-token", true);
    req.header("X-Plain", "kept");
    return client().send(req);
  };

  auto to_file = send("/to-file");
  ASSERT_FALSE(to_file);
  EXPECT_EQ(to_file.error(), "error following redirect for url (" + first.base() + "/to-file): URL scheme is not allowed (file)");

  auto to_other = send("/to-other");
  ASSERT_TRUE(to_other) << to_other.error();
  EXPECT_EQ(to_other->text().value(), R"({"at":"other"})");
  EXPECT_EQ(to_other->url(), other.base() + "/landing");
  ASSERT_EQ(other.log().size(), 1u);
  EXPECT_FALSE(other.log()[0].header("Authorization"));
  EXPECT_EQ(other.log()[0].header("X-Plain"), "kept");

  auto to_self = send("/to-self");
  ASSERT_TRUE(to_self);
  EXPECT_EQ(to_self->text().value(), R"({"at":"first"})");
  EXPECT_EQ(first.log().back().header("Authorization"), "Bearer secret-token");

  auto loop = send("/loop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().find("too many redirects (10)"), std::string::npos);
}

TEST(HttpClient, RedirectStatusDecidesMethodAndBody) {
  struct Case {
    int status;
    std::string method;  // seen by the target
    std::string body;
  };
  const std::vector<Case> cases = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "a=1"}, {308, "POST", "a=1"}};
  for (const Case& c : cases) {
    FakeServer server;
    server.script("POST", "/start", Scripted{c.status, "", "text/plain", {{"Location", "/end"}}});
    server.json(c.method, "/end", 200, "{}");
    http::Request req;
    req.method = http::Method::Post;
    req.url = server.base() + "/start";
    req.body = "a=1";
    req.header("Content-Type", "application/x-www-form-urlencoded");
    auto r = client().send(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 200) << c.status;
    const auto log = server.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, c.method) << c.status;
    EXPECT_EQ(log[1].body, c.body) << c.status;
    EXPECT_EQ(log[1].header("Content-Type").has_value(), !c.body.empty()) << c.status;
  }
}

TEST(HttpClient, ReadsBodiesWholeOrInPiecesWithoutDecompressing) {
  FakeServer server;
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  server.script("GET", "/big", Scripted{200, big, "application/octet-stream"});
  server.script("GET", "/page", Scripted{200, "<html>hello</html>", "text/html"});

  http::Request req;
  req.url = server.base() + "/big";
  auto whole = client().send(req);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->content_length(), big.size());
  EXPECT_EQ(whole->text().value(), big);

  auto pieces = client().send(req);
  ASSERT_TRUE(pieces);
  std::string joined;
  int count = 0;
  for (;;) {
    auto piece = pieces->chunk();
    ASSERT_TRUE(piece) << piece.error();
    if (!*piece) break;
    joined += **piece;
    ++count;
  }
  EXPECT_EQ(joined, big);
  EXPECT_GT(count, 1);

  req.url = server.base() + "/page";
  auto page = client().send(req);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->header("content-type"), "text/html");
  EXPECT_EQ(page->text().value(), "<html>hello</html>");
  EXPECT_FALSE(server.log().back().header("Accept-Encoding"));
}

TEST(HttpClient, TimeLimitAndRefusedConnectionsAreSendErrors) {
  FakeServer server;
  server.script("GET", "/slow", Scripted{200, "{}", "application/json", {}, true});
  http::Request req;
  req.url = server.base() + "/slow";
  auto r = client({.timeout = std::chrono::milliseconds(200)}).send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("error sending request for url (" + req.url + "): ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

  int closed_port;
  {
    FakeServer gone;
    closed_port = gone.port();
  }
  req.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  auto refused = client().send(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("error sending request for url (" + req.url + "): ", 0), 0u) << refused.error();
}

TEST(HttpClient, StatusTextsUseTheStandardPhrases) {
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, OriginsFillDefaultPortsAndLowerCase) {
  EXPECT_EQ(http::origin_of("HTTPS://Example.COM/a").value(), "https://example.com:443");
  EXPECT_EQ(http::origin_of("http://127.0.0.1:47101").value(), "http://127.0.0.1:47101");
  EXPECT_EQ(http::origin_of("http://user@127.0.0.1:47101/x").value(), "http://127.0.0.1:47101");
  EXPECT_FALSE(http::origin_of("mailto:a@b"));
}

}  // namespace
