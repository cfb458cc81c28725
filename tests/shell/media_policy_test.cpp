// Camera permission answers for the pages and the web view's rules against the face detector
// runtime's usage log.
#include <gtest/gtest.h>

#include <regex>

#include "host/media_policy.hpp"
#include "json.hpp"

namespace tarnwell_lib::host {
namespace {

TEST(MediaPolicy, OnlyTheApplicationsOwnPagesGetTheCameraAndTheDeviceList) {
  struct Case {
    const char* uri;
    bool own;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"app://localhost/", true},
           {"app://localhost/session/5?x=1", true},
           {"app://localhost", false},
           {"app://localhost.example.test/", false},
           {"app://localhost@example.test/", false},
           {"app://localhost:8080/", false},
           {"asset://localhost/%2Fhome%2Fa.png", false},
           {"https://localhost/", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
    EXPECT_EQ(grant_permission(c.uri, PermissionKind::Camera), c.own) << c.uri;
    EXPECT_EQ(grant_permission(c.uri, PermissionKind::DeviceInfo), c.own) << c.uri;
    // Nothing else, to any page: the pages need the camera alone.
    for (PermissionKind other : {PermissionKind::CameraAndMicrophone, PermissionKind::Microphone, PermissionKind::Display,
                                 PermissionKind::Other}) {
      EXPECT_FALSE(grant_permission(c.uri, other)) << c.uri;
    }
  }
}

TEST(MediaPolicy, TheUsageLogHostIsBlockedWhateverTheSchemePortPathOrCase) {
  const Json rules = Json::parse(telemetry_block_rules());
  ASSERT_TRUE(rules.is_array());
  ASSERT_FALSE(rules.empty());
  std::vector<std::regex> filters;
  for (const Json& rule : rules) {
    EXPECT_EQ(rule.at("action").at("type"), "block");
    // Content-blocker expressions have no alternation and no counted repeats.
    const std::string filter = rule.at("trigger").at("url-filter").get<std::string>();
    EXPECT_EQ(filter.find('|'), std::string::npos) << filter;
    EXPECT_EQ(filter.find('{'), std::string::npos) << filter;
    EXPECT_EQ(rule.at("trigger").at("url-filter-is-case-sensitive"), false);
    filters.emplace_back(filter, std::regex::ECMAScript | std::regex::icase);
  }
  auto blocked = [&](const std::string& url) {
    for (const auto& f : filters)
      if (std::regex_search(url, f)) return true;
    return false;
  };
  struct Case {
    const char* url;
    bool blocked;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://odml.pa.googleapis.com/v1/log", true},
           {"http://odml.pa.googleapis.com:80/v1/log?key=x", true},
           {"HTTPS://ODML.PA.GOOGLEAPIS.COM/v1/log", true},
           {"wss://odml.pa.googleapis.com/socket", true},
           {"https://user:pw@odml.pa.googleapis.com/v1/log", true},
           {"https://odml.pa.googleapis.com.example.test/v1/log", false},
           {"https://xodml.pa.googleapis.com/v1/log", false},
           {"https://example.test/?next=https://odml.pa.googleapis.com/v1/log", false},
           {"https://example.test/odml.pa.googleapis.com/", false},
           {"app://localhost/mediapipe/wasm/vision_wasm_internal.wasm", false},
           {"http://127.0.0.1:47801/api/v1/users", false},
       }) {
    EXPECT_EQ(blocked(c.url), c.blocked) << c.url;
  }
}

}  // namespace
}  // namespace tarnwell_lib::host
