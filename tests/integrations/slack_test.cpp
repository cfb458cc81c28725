// Slack: the authorize page, the deep-link key exchange and the Slack status, against fake
// backend and Slack servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <limits>

#include "app_context.hpp"
#include "deep_link.hpp"
#include "runtime.hpp"
#include "script/slack.hpp"
#include "support.hpp"

namespace slack = tarnwell_lib::script::slack;
using tarnwell_lib::Json;
using tarnwell_lib::ManualClock;
using tarnwell_test::LogCapture;
using tarnwell_test::RouteServer;
using tarnwell_test::TestEnv;
using tarnwell_test::Windows;

namespace {

constexpr const char* kExchangePath = "/api/v1/token/slack";
constexpr const char* kProfilePath = "/api/users.profile.set";

class SlackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.settings = {{"VITE_API_URL", backend.base()}};
    t.store->set("corvane_access_token", "acct-tok");
    bus->set_window_sink(windows);
  }
  void open_windows(std::vector<std::string> labels) {
    windows = std::make_shared<Windows>(std::move(labels));
    bus->set_window_sink(windows);
  }
  tarnwell_lib::Result<void> exchange(const std::string& key) { return slack::exchange_token(t.env(), *bus, key); }

  RouteServer backend, slack_api;
  TestEnv t;
  std::shared_ptr<tarnwell_lib::EventBus> bus = tarnwell_lib::make_event_bus();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>(std::vector<std::string>{"main", "mini"});
};

TEST(SlackAuthorize, OpensTheAuthorizePageWithTheValuesUnencodedInOrder) {
  struct Case {
    std::string client_id, redirect_uri, scope, want_query;
  };
  const std::vector<Case> cases = {
      {"1.2", "r", "users:write", "client_id=1.2&user_scope=users:write&redirect_uri=r"},
      {"1.2", "http://h/cb?a=1&b=2", "users:write",
       "client_id=1.2&user_scope=users:write&redirect_uri=http://h/cb?a=1&b=2"},
      {"1.2", "http://h/a b", "users:write", "client_id=1.2&user_scope=users:write&redirect_uri=http://h/a b"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> opened;
    slack::SlackService service(TestEnv().env(), "https://slack.test", [&](const std::string& url) {
      opened.push_back(url);
      return tarnwell_lib::ok();
    });
    tarnwell_lib::AppContext app;
    auto r = service.open_slack_oauth(app, c.client_id, c.redirect_uri, c.scope);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Opened Slack OAuth");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://slack.test/oauth/v2/authorize?" + c.want_query);
  }

  auto failing = [](const std::string&) -> tarnwell_lib::Result<void> {
    return tarnwell_lib::err("no handler for the https scheme");
  };
  auto r = slack::open_slack_oauth(failing, "https://slack.test", "1.2", "r", "users:write");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open browser: no handler for the https scheme");
}

TEST(SlackExpiration, WholeSecondsPlusDurationSaturating) {
  using namespace std::chrono;
  const system_clock::time_point t = system_clock::time_point(seconds(1'700'000'000)) + milliseconds(999);
  EXPECT_EQ(slack::status_expiration(t, 0), 1'700'000'000u);
  EXPECT_EQ(slack::status_expiration(t, 3600), 1'700'003'600u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(slack::status_expiration(t, kMax), kMax);
  EXPECT_EQ(slack::status_expiration(t, kMax - 1'700'000'000u), kMax);
  EXPECT_EQ(slack::status_expiration(system_clock::time_point(-seconds(5)), 10), 10u);
}

TEST_F(SlackTest, KeyIsPercentEncodedAndTheAccountTokenIsTheBearer) {
  backend.reply("GET", kExchangePath, 200, R"({"slack_token":"xoxp-1"})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"k+=&?#%", "k%2B%3D%26%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [key, encoded] : cases) {
    ASSERT_TRUE(exchange(key));
    const auto sent = backend.log().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, std::string(kExchangePath) + "?token=" + encoded) << key;
    EXPECT_EQ(sent.header("Authorization"), "Bearer acct-tok");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
  }
}

TEST_F(SlackTest, ExchangeOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success; a text ending in ": " is a prefix
    bool stored;
  };
  const std::vector<Case> cases = {
      {200, R"({"slack_token":"xoxp-new","team":"T1"})", "", true},
      {404, R"({"message":"This Slack key is unknown, used or expired."})", "", false},
      {500, R"({"slack_token":"xoxp-new"})", "", false},
      {200, R"({"team":"T1"})", "Failed to parse JSON: missing field `slack_token`", false},
      {200, R"({"slack_token":42})", "Failed to parse JSON: field `slack_token` must be a string", false},
      {200, R"(["xoxp-new"])", "Failed to parse JSON: expected an object with a `slack_token` field", false},
      {200, "<html>oops</html>", "Failed to parse JSON: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    t.store->set("slack_access_token", "xoxp-old");
    open_windows({"main", "mini"});
    backend.reply("GET", kExchangePath, c.status, c.body);
    const int saves = t.store->saves();

    auto r = exchange("key-1");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.error.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    if (c.stored) {
      EXPECT_EQ(t.store->get("slack_access_token"), Json("xoxp-new"));
      EXPECT_EQ(t.store->saved()["slack_access_token"], "xoxp-new");
      const auto got = windows->got();
      ASSERT_EQ(got.size(), 2u);  // every window, once
      for (const auto& d : got) {
        EXPECT_EQ(d.event, "slack-token-updated");
        EXPECT_EQ(d.payload, Json({{"token", "example"}}));
      }
    } else {
      EXPECT_EQ(t.store->get("slack_access_token"), Json("xoxp-old"));
      EXPECT_EQ(t.store->saves(), saves);
      EXPECT_TRUE(windows->got().empty());
    }
  }
}

TEST_F(SlackTest, WithoutMainTheTokenIsStoredAndNothingIsEmitted) {
  backend.reply("GET", kExchangePath, 200, R"({"slack_token":"xoxp-new"})");
  for (const std::vector<std::string>& labels : {std::vector<std::string>{"mini"}, std::vector<std::string>{}}) {
    t.store->remove("slack_access_token");
    open_windows(labels);
    bool heard = false;
    const auto id = bus->listen("slack-token-updated", [&](const std::string&, const Json&) { heard = true; });
    ASSERT_TRUE(exchange("k"));
    bus->unlisten(id);
    EXPECT_EQ(t.store->get("slack_access_token"), Json("xoxp-new"));
    EXPECT_TRUE(windows->got().empty());
    EXPECT_FALSE(heard);
  }
}

TEST_F(SlackTest, AFailedEmissionIsReportedAndTheTokenStaysStored) {
  backend.reply("GET", kExchangePath, 200, R"({"slack_token":"xoxp-new"})");
  windows->refuse("window main is gone");
  auto r = exchange("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to emit: window main is gone");
  EXPECT_EQ(t.store->saved()["slack_access_token"], "xoxp-new");
}

TEST_F(SlackTest, NothingIsSentWithoutAnAccountTokenOrStore) {
  for (const std::optional<Json>& token : {std::optional<Json>(), std::optional<Json>(Json(nullptr)),
                                           std::optional<Json>(Json(7))}) {
    if (token) {
      t.store->set("corvane_access_token", *token);
    } else {
      t.store->remove("corvane_access_token");
    }
    auto r = exchange("k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No access token found");
  }
  t.open_error = "Not a directory (os error 20)";
  EXPECT_EQ(exchange("k").error(), "Not a directory (os error 20)");
  EXPECT_TRUE(backend.log().empty());
}

TEST_F(SlackTest, DeepLinkLaunchesExchangeOnlyWithAKeyAndLogFailuresWithoutIt) {
  backend.reply("GET", kExchangePath, 200, R"({"slack_token":"xoxp-new"})");
  {
    LogCapture logs;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"/usr/bin/tarnwell"},
             {"/usr/bin/tarnwell", "tarnwellhq://slack?key="},
             {"/usr/bin/tarnwell", "tarnwellhq://slack?key=&x=1"},
             {"/usr/bin/tarnwell", "tarnwellhq://slack?token=1&key=abc"},
         }) {
      tarnwell_lib::handle_deep_link_key(t.env(), *bus, args);
    }
    EXPECT_TRUE(backend.log().empty());
    EXPECT_TRUE(logs.records().empty());
  }
  {
    LogCapture logs;
    tarnwell_lib::handle_deep_link_key(t.env(), *bus, {"/usr/bin/tarnwell", "tarnwellhq://slack?key=abc&x=1"});
    EXPECT_EQ(backend.log().back().target, std::string(kExchangePath) + "?token=abc");
    EXPECT_EQ(t.store->get("slack_access_token"), Json("xoxp-new"));
    EXPECT_TRUE(logs.records().empty());
  }
  {
    // A refused key: silent.
    backend.reply("GET", kExchangePath, 404, R"({"message":"unknown"})");
    LogCapture logs;
    tarnwell_lib::handle_deep_link_key(t.env(), *bus, {"/usr/bin/tarnwell", "tarnwellhq://slack?key=abc"});
    EXPECT_TRUE(logs.records().empty());
  }
  {
    backend.reply("GET", kExchangePath, 200, R"({"ok":true})");
    LogCapture logs;
    tarnwell_lib::handle_deep_link_key(t.env(), *bus, {"/usr/bin/tarnwell", "tarnwellhq://slack?key=abc"});
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, tarnwell_lib::log::Level::Error);
    EXPECT_EQ(records[0].target, "tarnwell_lib");
    EXPECT_EQ(records[0].message, "Failed to exchange token: Failed to parse JSON: missing field `slack_token`");
  }
}

TEST_F(SlackTest, ATransportFailureIsLoggedWithoutTheKey) {
  const std::string base = "http://127.0.0.1:" + std::to_string(tarnwell_test::unused_loopback_port());
  t.settings["VITE_API_URL"] = base;
  LogCapture logs;
  tarnwell_lib::handle_deep_link_key(t.env(), *bus, {"tarnwell", "tarnwellhq://slack?key=SeCrEtKeY-42"});
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  const std::string want = "Failed to exchange token: Request error: error sending request for url (" + base +
                           "/api/v1/token/slack): ";
  EXPECT_EQ(records[0].message.rfind(want, 0), 0u) << records[0].message;
  EXPECT_EQ(records[0].message.find("SeCrEtKeY"), std::string::npos);
  EXPECT_EQ(records[0].message.find("token="), std::string::npos);
}

class SlackPresence : public SlackTest {
 protected:
  void SetUp() override {
    SlackTest::SetUp();
    t.store->set("slack_access_token", "xoxp-1");
  }
  tarnwell_lib::Result<std::string> set(std::uint64_t duration) {
    return slack::set_presence(t.env(), slack_api.base(), clock, duration);
  }
  // The `profile` field of the last request, parsed.
  Json sent_profile() {
    httplib::Params params;
    httplib::detail::parse_query_text(slack_api.log().back().body, params);
    EXPECT_EQ(params.count("profile"), 1u);
    return Json::parse(params.find("profile")->second);
  }
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                    std::chrono::milliseconds(750)};
};

TEST_F(SlackPresence, SendsTheStatusAsAFormFieldWithTheSlackToken) {
  slack_api.reply("POST", kProfilePath, 200, R"({"ok":true,"profile":{}})");
  for (const auto& [duration, expiration] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {3600, 1'700'003'600}, {0, 1'700'000'000}}) {
    auto r = set(duration);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"ok":true,"profile":{}})");
    const auto sent = slack_api.log().back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer xoxp-1");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent_profile().dump(), R"({"status_text":"Tarnwell","status_emoji":":zap:","status_expiration":)" +
                                         std::to_string(expiration) + "}");
  }
  EXPECT_TRUE(backend.log().empty());
}

TEST_F(SlackPresence, OnlyTheOkTextInTheBodyCounts) {
  struct Case {
    int status;
    std::string body;
    bool success;
  };
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", true},
      {200, R"({"ok":false,"error":"invalid_auth"})", false},
      {200, R"({"ok":false,"nested":{"ok":true}})", true},
      {500, R"({"ok":true})", true},
      {200, R"({"ok": true})", false},
      {429, "", false},
  };
  for (const Case& c : cases) {
    slack_api.reply("POST", kProfilePath, c.status, c.body);
    auto r = set(60);
    if (c.success) {
      ASSERT_TRUE(r) << c.body << " " << r.error();
      EXPECT_EQ(*r, c.body);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), "Slack API error: " + c.body);
    }
  }
}

TEST_F(SlackPresence, NoTokenNoStoreAndTransportFailures) {
  for (const std::optional<Json>& token : {std::optional<Json>(Json(nullptr)), std::optional<Json>(),
                                           std::optional<Json>(Json::object())}) {
    if (token) {
      t.store->set("slack_access_token", *token);
    } else {
      t.store->remove("slack_access_token");
    }
    EXPECT_EQ(set(60).error(), "No access token found");
  }
  EXPECT_TRUE(slack_api.log().empty());
  t.open_error = "Permission denied (os error 13)";
  EXPECT_EQ(set(60).error(), "Permission denied (os error 13)");
  t.open_error.reset();

  t.store->set("slack_access_token", "xoxp-1");
  const std::string base = "http://127.0.0.1:" + std::to_string(tarnwell_test::unused_loopback_port());
  auto r = slack::set_presence(t.env(), base, clock, 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("error sending request for url (" + base + "/api/users.profile.set): ", 0), 0u)
      << r.error();
}

TEST_F(SlackPresence, TheServiceReadsTheRuntimeClock) {
  slack_api.reply("POST", kProfilePath, 200, R"({"ok":true})");
  auto shared_clock = std::make_shared<ManualClock>(clock.now());
  tarnwell_lib::MainLoopForTests loop;
  tarnwell_lib::AppContext app;
  app.events = bus;
  app.runtime = tarnwell_lib::make_runtime(
      {.workers = 1, .cpu_workers = 1, .main_executor = loop.executor(), .timers = shared_clock, .clock = shared_clock});
  shared_clock->advance(std::chrono::seconds(100));
  slack::SlackService service(t.env(), slack_api.base(), nullptr);
  ASSERT_TRUE(service.set_presence(app, 3600));
  EXPECT_EQ(sent_profile()["status_expiration"], 1'700'003'700u);
}

}  // namespace
