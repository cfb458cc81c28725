// The current-user and OKR-service clients against fake services.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "script/services/fetch.hpp"
#include "script/services/halvorn.hpp"
#include "script/services/pellory.hpp"

namespace services = tarnwell_lib::script::services;
namespace pellory = tarnwell_lib::script::services::pellory;
namespace halvorn = tarnwell_lib::script::services::halvorn;
using tarnwell_lib::Json;
using tarnwell_test::FakeServer;
using tarnwell_test::Scripted;
using tarnwell_test::TestEnv;

namespace {

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    t.settings = {{"VITE_API_URL", backend.base()}, {"VITE_PELLORY_API", okr.base()}};
    t.store->set("corvane_access_token", "tok-1");
  }
  // Each of the four commands, answering its result as JSON (null for sync_org_uuid).
  std::vector<std::pair<std::string, std::function<tarnwell_lib::Result<Json>()>>> commands() {
    return {
        {"who_am_i", [this] { return halvorn::who_am_i(t.env()); }},
        {"get_huddles", [this] { return pellory::get_huddles(t.env()); }},
        {"get_tasks", [this] { return pellory::get_tasks(t.env(), 3); }},
        {"sync_org_uuid",
         [this]() -> tarnwell_lib::Result<Json> {
           auto r = pellory::sync_org_uuid(t.env());
           if (!r) return tarnwell_lib::err(r.error());
           return Json(nullptr);
         }},
    };
  }

  FakeServer backend, okr;
  TestEnv t;
};

TEST_F(Services, WithoutATextTokenNothingIsSent) {
  for (const Json& token : {Json(), Json(42), Json::object()}) {
    if (token.is_null()) {
      t.store->remove("corvane_access_token");
    } else {
      t.store->set("corvane_access_token", token);
    }
    for (auto& [name, run] : commands()) {
      auto r = run();
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), "No access token found") << name;
    }
  }
  EXPECT_TRUE(backend.log().empty());
  EXPECT_TRUE(okr.log().empty());
  EXPECT_EQ(t.store->saves(), 0);

  t.open_error = "Not a directory (os error 20)";
  for (auto& [name, run] : commands()) EXPECT_EQ(run().error(), "Not a directory (os error 20)") << name;
}

TEST_F(Services, OrganisationHeaderGoesOnlyToTheOkrServiceAndOnlyForATextUuid) {
  okr.json("GET", "/api/huddles", 200, "[]");
  backend.json("GET", "/api/v1/user", 200, R"({"data":{"name":"Ava"}})");
  struct Case {
    std::optional<Json> organization;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases = {
      {Json{{"id", 42}, {"uuid", "org-uuid-1"}}, "org-uuid-1"},
      {Json{{"id", 42}}, std::nullopt},
      {Json{{"id", 42}, {"uuid", 5}}, std::nullopt},
      {Json{{"id", 42}, {"uuid", nullptr}}, std::nullopt},
      {Json("org-uuid-1"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.organization) {
      t.store->set("organization", *c.organization);
    } else {
      t.store->remove("organization");
    }
    ASSERT_TRUE(pellory::get_huddles(t.env()));
    ASSERT_TRUE(halvorn::who_am_i(t.env()));
    const auto sent = okr.log().back();
    EXPECT_EQ(sent.target, "/api/huddles");
    EXPECT_EQ(sent.header("organizationuuid"), c.header) << (c.organization ? c.organization->dump() : "none");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
    EXPECT_FALSE(backend.log().back().header("organizationuuid"));
    EXPECT_EQ(backend.log().back().header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(backend.log().back().target, "/api/v1/user");
  }
}

TEST_F(Services, RepliesArePassedOnWhateverTheStatusWhenTheyAreJson) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::optional<Json> value;
    std::string error;  // whole text, or a prefix ending in ": "
  };
  const std::vector<Case> cases = {
      {200, R"({"data":[{"id":1}]})", "application/json", Json::parse(R"({"data":[{"id":1}]})"), ""},
      {401, R"({"message":"Unauthenticated.","status":401})", "application/json",
       Json::parse(R"({"message":"Unauthenticated.","status":401})"), ""},
      {500, R"({"error":"boom"})", "application/json", Json::parse(R"({"error":"boom"})"), ""},
      {200, "7", "application/json", Json(7), ""},
      {500, "<html><body>Server Error</body></html>", "text/html", std::nullopt, "Failed to parse JSON: "},
      {200, "", "application/json", std::nullopt, "Empty response body from {service} API"},
      {204, "", "application/json", std::nullopt, "Empty response body from {service} API"},
  };
  for (const Case& c : cases) {
    okr.script("GET", "/api/huddles", Scripted{c.status, c.body, c.type});
    backend.script("GET", "/api/v1/user", Scripted{c.status, c.body, c.type});
    for (const auto& [service, r] : {std::pair{std::string("Pellory"), pellory::get_huddles(t.env())},
                                     std::pair{std::string("Halvorn"), halvorn::who_am_i(t.env())}}) {
      if (c.value) {
        ASSERT_TRUE(r) << service << " " << c.body << " " << r.error();
        EXPECT_EQ(*r, *c.value);
        continue;
      }
      ASSERT_FALSE(r) << service << " " << c.body;
      std::string want = c.error;
      if (auto at = want.find("{service}"); at != std::string::npos) want.replace(at, 9, service);
      if (want.ends_with(": ")) {
        EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), want.size());
      } else {
        EXPECT_EQ(r.error(), want);
      }
    }
  }
}

TEST_F(Services, TransportErrorsAndBadHeaderValuesAreTheClientsOwnTexts) {
  int closed_port;
  {
    FakeServer gone;
    closed_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port);
  t.settings["VITE_PELLORY_API"] = dead;
  auto r = pellory::get_huddles(t.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("error sending request for url (" + dead + "/api/huddles): ", 0), 0u) << r.error();

  t.settings["VITE_PELLORY_API"] = okr.base();
  t.store->set("corvane_access_token", "tok\r\nX-Evil: 1");
  EXPECT_EQ(pellory::get_huddles(t.env()).error(), "invalid header: invalid value for header Authorization");
  t.store->set("corvane_access_token", "tok-1");
  t.store->set("organization", Json{{"uuid", "u\n1"}});
  EXPECT_EQ(pellory::get_huddles(t.env()).error(), "invalid header: invalid value for header organizationuuid");
  EXPECT_TRUE(okr.log().empty());
}

TEST_F(Services, TokenAndOrganisationStayWithTheConfiguredOrigin) {
  FakeServer elsewhere;
  elsewhere.json("GET", "/api/huddles", 200, "[]");
  okr.script("GET", "/api/huddles", Scripted{302, "", "text/plain", {{"Location", elsewhere.base() + "/api/huddles"}}});
  t.store->set("organization", Json{{"uuid", "org-1"}});
  auto r = pellory::get_huddles(t.env());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(elsewhere.log().size(), 1u);
  EXPECT_FALSE(elsewhere.log()[0].header("Authorization"));
  EXPECT_FALSE(elsewhere.log()[0].header("organizationuuid"));

  // A path that would carry the request to another host is refused before anything is sent.
  auto moved = halvorn::fetch_from_hv(t.env(), "GET", "@127.0.0.2:9/api/v1/user");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "refused to send the access token to http://127.0.0.2:9");
  EXPECT_TRUE(backend.log().empty());
}

TEST_F(Services, TaskPathsAndMethodTexts) {
  okr.json("GET", "/api/huddles/-5/tasks", 200, R"({"n":-5})");
  okr.json("GET", "/api/huddles/7/tasks", 200, R"({"n":7})");
  EXPECT_EQ(pellory::get_tasks(t.env(), -5).value(), Json::parse(R"({"n":-5})"));
  EXPECT_EQ(pellory::get_tasks(t.env(), 7).value(), Json::parse(R"({"n":7})"));
  EXPECT_EQ(okr.log()[0].target, "/api/huddles/-5/tasks");
  EXPECT_EQ(okr.log()[1].target, "/api/huddles/7/tasks");

  using tarnwell_lib::http::Method;
  const std::vector<std::pair<std::string, Method>> methods = {
      {"post", Method::Post}, {"Post", Method::Post}, {"POST", Method::Post}, {"put", Method::Put},
      {"Delete", Method::Delete}, {"GET", Method::Get}, {"PATCH", Method::Get}, {"", Method::Get}, {"POST ", Method::Get}};
  for (const auto& [text, want] : methods) EXPECT_EQ(services::method_from_text(text), want) << text;

  okr.json("POST", "/api/echo", 200, "{}");
  ASSERT_TRUE(pellory::fetch_from_pellory(t.env(), "post", "/api/echo", Json{{"a", 1}}));
  EXPECT_EQ(okr.log().back().method, "POST");
  EXPECT_EQ(okr.log().back().body, R"({"a":1})");
  EXPECT_EQ(okr.log().back().header("Content-Type"), "application/json");
}

TEST(VantrelId, ReadingRules) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"42", 42},      {"0042", 42},    {"+42", 42},  {"0", 0},          {"+0", 0},
      {"42 ", {}},     {" 42", {}},     {"-42", {}},  {"+", {}},         {"", {}},
      {"++42", {}},    {"4 2", {}},     {"42a", {}},  {"0x2A", {}},      {"4.2", {}},
      {"18446744073709551615", UINT64_MAX},           {"18446744073709551616", {}},
      {"000000000000000000000000018446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pellory::parse_vantrel_id(text), want) << "[" << text << "]";
}

class Sync : public Services {
 protected:
  void reply(const Json& organizations) {
    okr.json("GET", "/api/user", 200, Json{{"data", {{"user_id", 9}, {"organizations", organizations}}}}.dump());
  }
};

TEST_F(Sync, MatchesTheFirstEntryWhoseVantrelIdReadsAsTheStoredId) {
  struct Case {
    Json stored_id;
    Json organizations;
    std::optional<std::string> uuid;  // expected uuid afterwards
  };
  auto org = [](Json vid, Json uuid) { return Json{{"vantrel_id", vid}, {"uuid", uuid}, {"name", "N"}}; };
  const std::vector<Case> cases = {
      {42, Json::array({org("0042", "a"), org("+42", "b"), org("42", "c")}), "a"},
      {42, Json::array({org(42, "num"), org("42 ", "blank"), org("-42", "neg"), org("+", "plus")}), std::nullopt},
      {42, Json::array({org("18446744073709551616", "big"), org("42", "ok")}), "ok"},
      {42, Json::array({"not an object", org("43", "x"), org("42", "ok")}), "ok"},
      {42, Json::array({org("42", 5), org("42", "later")}), std::nullopt},  // a match without text uuid ends the walk
      {42, Json::array(), std::nullopt},
      {Json::parse("18446744073709551615"), Json::array({org("18446744073709551615", "max")}), "max"},
      {-42, Json::array({org("42", "x")}), std::nullopt},
      {42.0, Json::array({org("42", "x")}), std::nullopt},
      {"42", Json::array({org("42", "x")}), std::nullopt},
  };
  for (const Case& c : cases) {
    t.store->set("organization", Json{{"id", c.stored_id}, {"name", "Northwind"}});
    reply(c.organizations);
    const int saves_before = t.store->saves();
    auto r = pellory::sync_org_uuid(t.env());
    ASSERT_TRUE(r) << r.error();
    const Json stored = t.store->saved()["organization"];
    EXPECT_EQ(t.store->saves(), saves_before + 1);
    EXPECT_EQ(stored["name"], "Northwind");
    EXPECT_EQ(stored["id"], c.stored_id);
    if (c.uuid) {
      EXPECT_EQ(stored.value("uuid", Json()), Json(*c.uuid)) << c.organizations.dump();
    } else {
      EXPECT_FALSE(stored.contains("uuid")) << c.organizations.dump();
    }
  }
}

TEST_F(Sync, ReplacesAnOldUuidAndRefusesMissingShapes) {
  t.store->set("organization", Json{{"id", 12}, {"uuid", "old"}});
  reply(Json::array({{{"vantrel_id", "12"}, {"uuid", "new"}}}));
  ASSERT_TRUE(pellory::sync_org_uuid(t.env()));
  EXPECT_EQ(t.store->saved()["organization"], (Json{{"id", 12}, {"uuid", "new"}}));

  const std::vector<std::string> replies = {R"({"data":{"organizations":{}}})", R"({"data":[]})", R"({"organizations":[]})",
                                            R"([])", R"({"data":{"organizations":null}})"};
  for (const std::string& body : replies) {
    okr.json("GET", "/api/user", 200, body);
    EXPECT_EQ(pellory::sync_org_uuid(t.env()).error(), "No organizations found in Pellory response") << body;
  }
  reply(Json::array());
  for (const std::optional<Json>& stored : {std::optional<Json>(), std::optional<Json>(Json("x")), std::optional<Json>(Json::array())}) {
    if (stored) {
      t.store->set("organization", *stored);
    } else {
      t.store->remove("organization");
    }
    EXPECT_EQ(pellory::sync_org_uuid(t.env()).error(), "No active organization found in store");
  }

  t.store->set("organization", Json{{"id", 12}});
  t.store->fail_saves("Read-only file system (os error 30)");
  EXPECT_EQ(pellory::sync_org_uuid(t.env()).error(), "Read-only file system (os error 30)");
}

}  // namespace

#include "app_context.hpp"
#include "script/services/accounts.hpp"

namespace {

// The bridge's account-services feature runs the same clients with its settings and store.
TEST_F(Services, AccountServicesFeatureRunsTheClients) {
  FakeServer platform;
  platform.json("POST", "/oauth/token", 200, R"({"access_token":"at-9","token_type":"Bearer"})");
  platform.json("GET", "/api/user", 200, R"({"id":1})");
  okr.json("GET", "/api/huddles/12/tasks", 200, R"({"tasks":[]})");
  backend.json("GET", "/api/v1/user", 200, R"({"data":{"name":"Ava"}})");
  t.settings["VITE_OAUTH_URL"] = platform.base();

  services::AccountServices accounts(t.env());
  tarnwell_lib::AppContext app;
  const std::string verifier(64, 'k');
  ASSERT_TRUE(accounts.exchange_code_for_token(app, "c-1", verifier));
  EXPECT_TRUE(platform.log()[0].body.ends_with("&code_verifier=" + verifier));
  EXPECT_EQ(t.store->get("corvane_access_token"), Json("at-9"));
  EXPECT_EQ(accounts.get_tasks(app, 12).value(), Json::parse(R"({"tasks":[]})"));
  EXPECT_EQ(okr.log().back().header("Authorization"), "Bearer at-9");
  EXPECT_EQ(accounts.who_am_i(app).value()["data"]["name"], "Ava");
}

}  // namespace
