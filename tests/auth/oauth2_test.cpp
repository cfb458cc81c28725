// The authorization-code exchange against a fake account platform.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "clock.hpp"
#include "foundation/support.hpp"
#include "script/oauth2.hpp"
#include "secret_store.hpp"
#include "store.hpp"
#include "support/log_capture.hpp"

namespace oauth2 = tarnwell_lib::script::oauth2;
using tarnwell_lib::Json;
using tarnwell_test::FakeServer;
using tarnwell_test::Scripted;
using tarnwell_test::TestEnv;

namespace {

constexpr const char* kClientId = "6f1d2c3b-4a59-4e8f-9b7a-2d3c4e5f6a71";
constexpr const char* kSecret = "s3cret&value=with+odd chars/0123456789ab";

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    t.settings = {{"VITE_OAUTH_URL", platform.base()},
                  {"VITE_REDIRECT_URL", "http://localhost:4000/callback"},
                  {"VITE_OAUTH_CLIENT_ID", kClientId},
                  {"VITE_OAUTH_CLIENT_SECRET", kSecret}};
  }
  void token_reply(int status, const std::string& body, const std::string& type = "application/json") {
    platform.script("POST", "/oauth/token", Scripted{status, body, type});
  }
  tarnwell_lib::Result<void> run(const std::string& code = "code-1",
                                 const std::optional<std::string>& verifier = std::nullopt) {
    return oauth2::exchange_code_for_token(t.env(), code, verifier);
  }

  FakeServer platform;
  TestEnv t;
};

TEST_F(Exchange, SendsTheFiveFormFieldsInOrderAndStoresTokensAndUser) {
  token_reply(200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1","scope":"*"})");
  platform.json("GET", "/api/user", 200, R"({"id":7,"name":"Ava","organizations":[{"id":42}]})");

  auto r = run("a/b c+d");
  ASSERT_TRUE(r) << r.error();

  const auto log = platform.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/oauth/token");
  EXPECT_EQ(log[0].body,
            "grant_type=authorization_code&code=a%2Fb+c%2Bd"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A4000%2Fcallback"
            "&client_id=6f1d2c3b-4a59-4e8f-9b7a-2d3c4e5f6a71"
            "&client_secret=s3cret%26value%3Dwith%2Bodd+chars%2F0123456789ab");
  EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(log[0].header("Authorization"));

  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].target, "/api/user");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
  EXPECT_EQ(log[1].body, "");

  const Json saved = t.store->saved();
  EXPECT_EQ(saved["corvane_access_token"], "at-1");
  EXPECT_EQ(saved["corvane_refresh_token"], "rt-1");
  EXPECT_EQ(saved["user"], Json::parse(R"({"id":7,"name":"Ava","organizations":[{"id":42}]})"));
  EXPECT_EQ(t.store->saves(), 1);
}

TEST_F(Exchange, CodeVerifierIsTheSixthFieldAndMustBeWellFormed) {
  token_reply(200, R"({"access_token":"at","token_type":"Bearer"})");
  platform.json("GET", "/api/user", 200, "{}");
  const std::string verifier(43, 'v');
  ASSERT_TRUE(run("c", verifier));
  const std::string body = platform.log()[0].body;
  EXPECT_TRUE(body.ends_with("&client_secret=s3cret%26value%3Dwith%2Bodd+chars%2F0123456789ab&code_verifier=" + verifier))
      << body;

  for (const std::string& bad : {std::string(42, 'v'), std::string(129, 'v'), std::string(43, 'v') + "/"}) {
    auto r = run("c", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid code verifier");
  }
  EXPECT_EQ(platform.log().size(), 2u);
}

TEST_F(Exchange, TokenReplyErrorsAreToldInTheirOrder) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string expected;  // whole text, or a prefix ending in ": "
  };
  const std::vector<Case> cases = {
      {200, R"({"error":"invalid_grant","error_description":"Code expired"})", "application/json",
       "OAuth error: invalid_grant - Code expired"},
      {400, R"({"error":"invalid_grant","error_description":"Code expired"})", "application/json",
       "OAuth error: invalid_grant - Code expired"},
      {400, R"({"error":"invalid_request"})", "application/json", "OAuth error: invalid_request - "},
      {400, R"({"error":"invalid_request","error_description":null})", "application/json", "OAuth error: invalid_request - "},
      {400, R"({"error":42})", "application/json", "Failed to parse OAuth error: "},
      {400, R"({"error":"x","error_description":5})", "application/json", "Failed to parse OAuth error: "},
      {500, "<html><body>Server Error</body></html>", "text/html", "Invalid JSON from server: "},
      {200, "", "application/json", "Invalid JSON from server: "},
      {401, R"({"message":"Unauthenticated."})", "application/json", "Token request failed: HTTP 401 Unauthorized"},
      {503, "[]", "application/json", "Token request failed: HTTP 503 Service Unavailable"},
      {200, R"("a string")", "application/json", "Parse token response error: "},
      {200, "42", "application/json", "Parse token response error: "},
      {200, R"({"access_token":"at"})", "application/json", "Parse token response error: "},
      {200, R"({"token_type":"Bearer"})", "application/json", "Parse token response error: "},
      {200, R"({"access_token":"at","token_type":"Bearer","expires_in":-1})", "application/json", "Parse token response error: "},
      {200, R"({"access_token":"at","token_type":"Bearer","expires_in":3.5})", "application/json", "Parse token response error: "},
      {200, R"({"access_token":"at","token_type":"Bearer","expires_in":"3600"})", "application/json", "Parse token response error: "},
      {200, R"({"access_token":"at","token_type":"Bearer","refresh_token":7})", "application/json", "Parse token response error: "},
  };
  for (const Case& c : cases) {
    token_reply(c.status, c.body, c.type);
    auto r = run();
    ASSERT_FALSE(r) << c.body;
    if (c.expected.ends_with(": ")) {
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.body << " -> " << r.error();
      EXPECT_GT(r.error().size(), c.expected.size()) << c.body;  // the reader's own text follows
    } else {
      EXPECT_EQ(r.error(), c.expected) << c.body;
    }
    EXPECT_EQ(t.store->length(), 0u) << c.body;
    EXPECT_EQ(t.store->saves(), 0) << c.body;
  }
  // No user-info request was ever made.
  for (const auto& entry : platform.log()) EXPECT_EQ(entry.target, "/oauth/token");
}

TEST_F(Exchange, AbsentRefreshTokenIsStoredAsNull) {
  token_reply(200, R"({"access_token":"at","token_type":"Bearer","expires_in":null,"scope":null})");
  platform.json("GET", "/api/user", 200, R"([1,2])");
  ASSERT_TRUE(run());
  EXPECT_TRUE(t.store->saved()["corvane_refresh_token"].is_null());
  EXPECT_TRUE(t.store->saved().contains("corvane_refresh_token"));
  EXPECT_EQ(t.store->saved()["user"], Json::parse("[1,2]"));
}

TEST_F(Exchange, UserInfoFailureKeepsTheNewTokensAndTheOldUser) {
  t.store->set("user", Json{{"name", "Before"}});
  token_reply(200, R"({"access_token":"at-2","token_type":"Bearer","refresh_token":"rt-2"})");
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {401, R"({"message":"Unauthenticated."})", R"(Failed to get user info: User info request failed: {"message":"Unauthenticated."})"},
      {500, "", "Failed to get user info: User info request failed: "},
      {200, "<html>oops</html>", "Failed to get user info: Parse user info error: "},
      {200, "", "Failed to get user info: Parse user info error: "},
  };
  for (const Case& c : cases) {
    platform.script("GET", "/api/user", Scripted{c.status, c.body, "text/plain"});
    auto r = run();
    ASSERT_FALSE(r);
    if (c.expected.ends_with(": ")) {
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
    EXPECT_EQ(t.store->get("corvane_access_token"), Json("at-2"));
    EXPECT_EQ(t.store->get("corvane_refresh_token"), Json("rt-2"));
    EXPECT_EQ(t.store->get("user"), (Json{{"name", "Before"}}));
    EXPECT_EQ(t.store->saves(), 0);
  }
}

TEST_F(Exchange, TransportAndStoreFailuresAnswerTheirOwnTexts) {
  token_reply(200, R"({"access_token":"at","token_type":"Bearer"})");
  platform.json("GET", "/api/user", 200, "{}");

  t.open_error = "Permission denied (os error 13)";
  auto no_store = run();
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error(), "Permission denied (os error 13)");
  t.open_error.reset();

  t.store->fail_saves("No space left on device (os error 28)");
  auto no_save = run();
  ASSERT_FALSE(no_save);
  EXPECT_EQ(no_save.error(), "No space left on device (os error 28)");

  int closed_port;
  {
    FakeServer gone;
    closed_port = gone.port();
  }
  t.settings["VITE_OAUTH_URL"] = "http://127.0.0.1:" + std::to_string(closed_port);
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Request error: error sending request for url (http://127.0.0.1:" +
                                      std::to_string(closed_port) + "/oauth/token): ", 0),
            0u)
      << refused.error();
  // The client secret never shows in an error text.
  EXPECT_EQ(refused.error().find(kSecret), std::string::npos);
}

TEST(OAuthReplies, FormEncodingKeepsOrderAndEscapes) {
  EXPECT_EQ(oauth2::form_encode({{"b", "1 2"}, {"a", "x&y=z"}, {"c", "~*-._"}}), "b=1+2&a=x%26y%3Dz&c=%7E*-._");
}

}  // namespace

namespace {

// The exchange against the real settings store in a folder of its own, credentials in memory.
class ExchangeWithStore : public ::testing::Test {
 protected:
  tarnwell_lib::store::Options options() const {
    tarnwell_lib::store::Options o;
    o.dir = dir.path();
    o.secrets = secrets;
    o.timers = clock;
    return o;
  }
  tarnwell_lib::Result<void> exchange(tarnwell_lib::store::Registry& registry, const std::string& code) {
    tarnwell_lib::script::ServiceEnv env;
    env.setting = [&](const std::string& name) { return name == "VITE_OAUTH_URL" ? platform.base() : std::string(); };
    env.open_store = [&] { return registry.open("store.json"); };
    return oauth2::exchange_code_for_token(env, code);
  }

  tarnwell_test::TempDir dir;
  std::shared_ptr<tarnwell_lib::InMemorySecretStore> secrets = std::make_shared<tarnwell_lib::InMemorySecretStore>();
  std::shared_ptr<tarnwell_lib::ManualClock> clock = std::make_shared<tarnwell_lib::ManualClock>();
  FakeServer platform;
};

// With the real settings store, the tokens go to the credential store and never into store.json.
TEST_F(ExchangeWithStore, TokensLandInTheCredentialStoreAndTheUserInTheFile) {
  tarnwell_lib::store::Registry registry(options());
  platform.json("POST", "/oauth/token", 200, R"({"access_token":"at-real","token_type":"Bearer","refresh_token":"rt-real"})");
  platform.json("GET", "/api/user", 200, R"({"id":101,"name":"Ava Reyes"})");
  auto r = exchange(registry, "code-9");
  ASSERT_TRUE(r) << r.error();

  const std::string file = tarnwell_test::read_file(dir.path() / "store.json");
  EXPECT_EQ(Json::parse(file)["user"], Json::parse(R"({"id":101,"name":"Ava Reyes"})"));
  EXPECT_EQ(file.find("at-real"), std::string::npos);
  EXPECT_EQ(file.find("rt-real"), std::string::npos);
  EXPECT_EQ(file.find("corvane_access_token"), std::string::npos);
  auto access = secrets->get("corvane_access_token");
  ASSERT_TRUE(access);
  ASSERT_TRUE(access->has_value());
  EXPECT_NE((*access)->find("at-real"), std::string::npos);
  EXPECT_EQ(registry.open("store.json").value()->get("corvane_refresh_token"), Json("rt-real"));
}

// A user record as deeply nested as the reply reader accepts is stored one level deeper in
// store.json; the file must still read back after a restart, with nothing set aside or lost.
TEST_F(ExchangeWithStore, TheDeepestUserRecordAcceptedSurvivesARestart) {
  const int depth = tarnwell_lib::kMaxJsonDepth;
  const std::string record = R"({"id":101,"deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  platform.json("POST", "/oauth/token", 200, R"({"access_token":"at-deep","token_type":"Bearer"})");
  platform.json("GET", "/api/user", 200, record);
  {
    tarnwell_lib::store::Registry registry(options());
    auto st = registry.open("store.json").value();
    st->set("theme", "dark");
    auto r = exchange(registry, "code-deep");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(st->reload()) << "the file just saved must read back";
  }

  tarnwell_test::LogCapture logs;
  tarnwell_lib::store::Registry restarted(options());
  auto opened = restarted.open("store.json");
  ASSERT_TRUE(opened) << opened.error();
  const auto st = *opened;
  EXPECT_EQ(st->get("user"), Json::parse(record));
  EXPECT_EQ(st->get("theme"), Json("dark"));
  EXPECT_EQ(st->get("corvane_access_token"), Json("at-deep"));
  EXPECT_TRUE(logs.warnings().empty());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
}

}  // namespace
