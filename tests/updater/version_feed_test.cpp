// Version precedence and release-feed reading.
#include <gtest/gtest.h>

#include <ostream>

#include <cctype>

#include "updater/feed.hpp"
#include "updater/version.hpp"

namespace tarnwell_lib::updater {
namespace {

struct Order {
  const char* lower;
  const char* higher;
};
std::ostream& operator<<(std::ostream& os, const Order& c) { return os << c.lower << " < " << c.higher; }

class VersionOrder : public ::testing::TestWithParam<Order> {};

TEST_P(VersionOrder, RanksByPrecedenceBothWays) {
  const auto a = parse_release_version(GetParam().lower), b = parse_release_version(GetParam().higher);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(compare_versions(*a, *b), -1);
  EXPECT_EQ(compare_versions(*b, *a), 1);
  EXPECT_TRUE(*is_newer(GetParam().higher, GetParam().lower));
  EXPECT_FALSE(*is_newer(GetParam().lower, GetParam().higher));
}

INSTANTIATE_TEST_SUITE_P(Semver, VersionOrder,
                         ::testing::Values(Order{"1.3.8", "1.3.9"}, Order{"1.3.10", "1.4.0"}, Order{"1.9.9", "1.10.0"},
                                           Order{"1.3.8", "2.0.0"}, Order{"1.4.0-rc.1", "1.4.0"}, Order{"1.4.0-alpha", "1.4.0-alpha.1"},
                                           Order{"1.4.0-alpha.1", "1.4.0-alpha.beta"}, Order{"1.4.0-beta.2", "1.4.0-beta.11"},
                                           Order{"1.4.0-beta.11", "1.4.0-rc.1"}, Order{"1.3.8", "v1.3.9"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.lower) + "_below_" + info.param.higher;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(Version, EqualVersionsAndBuildMetadataAreNotNewer) {
  for (auto [a, b] : {std::pair{"1.3.8", "1.3.8"}, std::pair{"1.3.8+build.7", "1.3.8"}, std::pair{"v1.3.8", "1.3.8"}}) {
    auto newer = is_newer(a, b);
    ASSERT_TRUE(newer.ok()) << a;
    EXPECT_FALSE(*newer) << a << " vs " << b;
  }
}

TEST(Version, TextsThatAreNotVersionsAreErrors) {
  for (const char* bad : {"", "1.4", "1.4.0.1", "01.4.0", "latest", "V1.4.0", "1.4.0-"}) {
    auto r = is_newer(bad, "1.3.8");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("is not a semantic version"), std::string::npos) << r.error();
  }
}

struct FeedCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr: parses; else the start of the error text
  const char* version = "";
  const char* url = "";
  bool has_date = false;
  bool has_notes = false;
};
std::ostream& operator<<(std::ostream& os, const FeedCase& c) { return os << c.name; }

class Feed : public ::testing::TestWithParam<FeedCase> {};

// A feed nested 100,000 deep: refused before anything walks it.
const std::string kDeepFeed = R"({"version":"1.4.0","notes":)" + std::string(100000, '[') + std::string(100000, ']') + "}";

TEST_P(Feed, ParsesOrSaysWhy) {
  const auto& c = GetParam();
  auto r = parse_feed(c.json, "linux-x86_64");
  if (c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, c.version);
  EXPECT_EQ(r->url, c.url);
  EXPECT_EQ(r->signature.empty(), std::string(c.url).empty());
  EXPECT_EQ(r->date.has_value(), c.has_date);
  EXPECT_EQ(r->body.has_value(), c.has_notes);
  EXPECT_EQ(r->raw, Json::parse(c.json)) << "the feed object is kept as received";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Feed,
    ::testing::Values(
        FeedCase{"platforms",
                 R"({"version":"1.4.0","notes":"Faster start","pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"https://r.example/a.tar.gz","signature":"c2ln"},"darwin-aarch64":{"url":"https://r.example/b","signature":"eA=="}}})",
                 nullptr, "1.4.0", "https://r.example/a.tar.gz", true, true},
        FeedCase{"flat", R"({"version":"v1.4.0","url":"http://127.0.0.1:47801/releases/files/a.tar.gz","signature":"c2ln"})", nullptr,
                 "1.4.0", "http://127.0.0.1:47801/releases/files/a.tar.gz"},
        FeedCase{"no_entry_for_this_platform", R"({"version":"1.4.0","notes":null,"pub_date":null,"platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
                 nullptr, "1.4.0", ""},
        FeedCase{"not_json", "{version", "invalid release feed: not JSON: "},
        FeedCase{"nested_too_deep", kDeepFeed.c_str(), "invalid release feed: not JSON: [json.exception.parse_error.190] parse error: JSON nested deeper than 128 levels"},
        FeedCase{"not_an_object", "[]", "invalid release feed: expected a JSON object"},
        FeedCase{"no_version", R"({"platforms":{}})", "invalid release feed: has no `version`"},
        FeedCase{"version_not_text", R"({"version":140})", "invalid release feed: `version` must be a non-empty text"},
        FeedCase{"version_not_semver", R"({"version":"1.4"})", "invalid release feed: \"1.4\" is not a semantic version"},
        FeedCase{"notes_not_text", R"({"version":"1.4.0","notes":5})", "invalid release feed: `notes` must be a text"},
        FeedCase{"date_not_text", R"({"version":"1.4.0","pub_date":{}})", "invalid release feed: `pub_date` must be a text"},
        FeedCase{"platforms_not_object", R"({"version":"1.4.0","platforms":[]})", "invalid release feed: `platforms` must be an object"},
        FeedCase{"entry_not_object", R"({"version":"1.4.0","platforms":{"linux-x86_64":"u"}})",
                 "invalid release feed: `platforms.linux-x86_64` must be an object"},
        FeedCase{"entry_without_signature", R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://r.example/a"}}})",
                 "invalid release feed: `platforms.linux-x86_64` has no `signature`"},
        FeedCase{"entry_with_empty_url", R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"","signature":"s"}}})",
                 "invalid release feed: `platforms.linux-x86_64` `url` must be a non-empty text"},
        FeedCase{"flat_without_url", R"({"version":"1.4.0","signature":"s"})", "invalid release feed: has no `url`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseUrl, HttpsAnywhereHttpOnlyOnLoopback) {
  for (const char* good : {"https://releases.example.com/releases/linux/latest.json", "http://127.0.0.1:47801/releases/linux/latest.json",
                           "http://[::1]:8080/x", "http://localhost/x", "HTTPS://R.EXAMPLE/x"})
    EXPECT_TRUE(check_release_url(good).ok()) << good;
  for (const char* bad : {"http://releases.example.com/latest.json", "http://127.0.0.1.evil.example/x", "http://localhost@evil.example/x",
                          "http://localhost:80@evil.example/x", "file:///etc/passwd", "ftp://127.0.0.1/x", "releases/latest.json"})
    EXPECT_FALSE(check_release_url(bad).ok()) << bad;
}

}  // namespace
}  // namespace tarnwell_lib::updater
