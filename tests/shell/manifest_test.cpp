// The application manifest: the embedded text, validation of bad manifests, and the exit 101.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "host/manifest.hpp"
#include "json.hpp"
#include "updater/minisign.hpp"

namespace tarnwell_lib::host {
namespace {

Json embedded() { return Json::parse(embedded_manifest_text()); }

TEST(Manifest, EmbeddedTextCarriesIdentityAndBothStartWindows) {
  auto m = parse_manifest(embedded_manifest_text());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->identity.product_name, "TarnwellApp");
  EXPECT_EQ(m->identity.version, "1.3.8");
  EXPECT_EQ(m->identity.semver.major, 1u);
  EXPECT_EQ(m->identity.semver.minor, 3u);
  EXPECT_EQ(m->identity.semver.patch, 8u);
  EXPECT_EQ(m->identity.identifier, "com.tarnwell-app.app");
  EXPECT_EQ(m->identity.package_name, "tarnwell-app");
  EXPECT_EQ(m->dev_url, "http://localhost:3000");
  EXPECT_EQ(m->frontend_dist, "../dist");

  ASSERT_EQ(m->windows.size(), 2u);
  const WindowConfig& u = m->windows[0];
  const WindowConfig& w = m->windows[1];
  EXPECT_EQ(u.label, "updater");
  EXPECT_EQ(w.label, "main");
  struct Row {
    const char* what;
    std::string updater, main;
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  for (const Row& r : std::initializer_list<Row>{
           {"url", u.url, w.url},
           {"title", u.title, w.title},
           {"size", std::to_string(int(u.width)) + "x" + std::to_string(int(u.height)),
            std::to_string(int(w.width)) + "x" + std::to_string(int(w.height))},
           {"center", b(u.center), b(w.center)},
           {"visible", b(u.visible), b(w.visible)},
           {"decorations", b(u.decorations), b(w.decorations)},
           {"transparent", b(u.transparent), b(w.transparent)},
           {"alwaysOnTop", b(u.always_on_top), b(w.always_on_top)},
           {"resizable", b(u.resizable), b(w.resizable)},
           {"maximizable", b(u.maximizable), b(w.maximizable)},
           {"minimizable", b(u.minimizable), b(w.minimizable)},
           {"closable", b(u.closable), b(w.closable)},
           {"hiddenTitle", b(u.hidden_title), b(w.hidden_title)},
           {"titleBarStyle", u.title_bar_style, w.title_bar_style},
           {"shadow", b(u.shadow), b(w.shadow)},
           {"focus", b(u.focus), b(w.focus)},
           {"create", b(u.create), b(w.create)},
       }) {
    SCOPED_TRACE(r.what);
    static const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"url", {"/updater/", "/"}},
        {"title", {"Updater", "Tarnwell by Halvorn"}},
        {"size", {"275x126", "1024x768"}},
        {"center", {"true", "true"}},
        {"visible", {"true", "false"}},
        {"decorations", {"false", "false"}},
        {"transparent", {"false", "true"}},
        {"alwaysOnTop", {"true", "false"}},
        {"resizable", {"false", "false"}},
        {"maximizable", {"false", "false"}},
        {"minimizable", {"true", "true"}},
        {"closable", {"true", "true"}},
        {"hiddenTitle", {"false", "true"}},
        {"titleBarStyle", {"visible", "overlay"}},
        {"shadow", {"true", "true"}},
        {"focus", {"true", "true"}},
        {"create", {"true", "true"}},
    };
    EXPECT_EQ(r.updater, expected.at(r.what).first);
    EXPECT_EQ(r.main, expected.at(r.what).second);
  }
  EXPECT_FALSE(u.x.has_value());
  EXPECT_FALSE(w.x.has_value());

  EXPECT_TRUE(m->asset_protocol_enabled);
  EXPECT_EQ(m->asset_scope_deny, (std::vector<std::string>{"certificates", "oauth_client_secret"}));
  EXPECT_EQ(m->deep_link_schemes, std::vector<std::string>{"tarnwellhq"});
  EXPECT_EQ(m->shell_open_prefixes, (std::vector<std::string>{"mailto:", "tel:", "http://", "https://"}));
  EXPECT_EQ(m->external_bins, std::vector<std::string>{"binaries/presence_detector"});
  ASSERT_EQ(m->updater_endpoints.size(), 1u);
  EXPECT_TRUE(m->updater_endpoints[0].starts_with("https://"));
}

// The build puts its release key into the manifest (the demo services' key by default), so an
// installed program verifies updates without being told a key when it starts.
TEST(Manifest, CarriesTheBuildsReleaseKey) {
  auto m = parse_manifest(embedded_manifest_text());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->updater_pubkey.size(), 152u);
  auto key = updater::minisign::parse_public_key(m->updater_pubkey);
  EXPECT_TRUE(key.ok()) << key.error();
}

// A valid manifest with one change made by `edit`.
std::string edited(const std::function<void(Json&)>& edit) {
  Json j = embedded();
  edit(j);
  return j.dump();
}

TEST(Manifest, RefusesWhatCannotBeBuilt) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", "manifest: not valid JSON"},
      {"not an object", "[]", "manifest: expected an object"},
      {"version", edited([](Json& j) { j["identity"]["version"] = "1.3"; }), "identity.version"},
      {"version leading zero", edited([](Json& j) { j["identity"]["version"] = "01.3.8"; }), "identity.version"},
      {"version with v", edited([](Json& j) { j["identity"]["version"] = "v1.3.8"; }), "identity.version"},
      {"development address", edited([](Json& j) { j["build"]["devUrl"] = "localhost:3000"; }), "build.devUrl"},
      {"development port", edited([](Json& j) { j["build"]["devUrl"] = "http://localhost:70000"; }), "build.devUrl"},
      {"window label", edited([](Json& j) { j["windows"][0]["label"] = "up dater"; }), "windows[0].label"},
      {"empty window label", edited([](Json& j) { j["windows"][1]["label"] = ""; }), "windows[1].label"},
      {"duplicate label", edited([](Json& j) { j["windows"][1]["label"] = "updater"; }), "duplicate label"},
      {"window address", edited([](Json& j) { j["windows"][0]["url"] = "https://example.com/"; }), "windows[0].url"},
      {"window address climbing", edited([](Json& j) { j["windows"][0]["url"] = "/../x"; }), "windows[0].url"},
      {"window size", edited([](Json& j) { j["windows"][0]["width"] = -1; }), "windows[0].width"},
      {"window flag type", edited([](Json& j) { j["windows"][0]["visible"] = "yes"; }), "windows[0].visible"},
      {"missing window setting", edited([](Json& j) { j["windows"][0].erase("resizable"); }), "missing key \"resizable\""},
      {"unknown window setting", edited([](Json& j) { j["windows"][0]["fullscreen"] = true; }), "unknown key \"fullscreen\""},
      {"title bar style", edited([](Json& j) { j["windows"][1]["titleBarStyle"] = "hidden"; }), "titleBarStyle"},
      {"policy source", edited([](Json& j) { j["security"]["csp"]["img-src"][0] = "'self'; script-src *"; }), "security.csp.img-src[0]"},
      {"asset folder", edited([](Json& j) { j["security"]["assetProtocol"]["scope"]["allow"][0] = "/"; }), "unknown folder"},
      {"file-access folder", edited([](Json& j) { j["permissions"]["scopes"]["fs"][0] = "$HOME"; }), "permissions.scopes.fs: unknown folder \"$HOME\""},
      {"updater over http", edited([](Json& j) { j["plugins"]["updater"]["endpoints"][0] = "http://x.test/latest.json"; }), "https://"},
      {"deep-link scheme", edited([](Json& j) { j["plugins"]["deepLink"]["desktop"]["schemes"][0] = "Tarnwell HQ"; }), "not a URL scheme"},
      {"command form", edited([](Json& j) { j["permissions"]["sets"][0]["commands"][0] = "app.version"; }), "service|operation"},
      {"command of an undescribed service", edited([](Json& j) { j["permissions"]["sets"][0]["commands"].push_back("camera|open"); }), "no permission description"},
      {"command twice", edited([](Json& j) { j["permissions"]["sets"][1]["commands"].push_back("log|log"); }), "listed twice"},
      {"granted window label", edited([](Json& j) { j["permissions"]["sets"][1]["windows"].push_back("a b"); }), "not a valid window label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << m.error();
  }
}

TEST(Manifest, RefusesDuplicateKeysTheJsonReaderWouldDropSilently) {
  std::string text(embedded_manifest_text());
  auto at = text.find("\"productName\"");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "\"productName\": \"Other\", ");
  auto m = parse_manifest(text);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "manifest: duplicate key \"productName\"");
}

TEST(ManifestDeathTest, AManifestThatFailsToBuildWritesOneLineAndExits101) {
  const std::string bad = edited([](Json& j) { j["identity"]["version"] = "one.three"; });
  EXPECT_EXIT(build_manifest_or_exit(bad), testing::ExitedWithCode(101),
              "^failed to build the application manifest: identity.version: \"one.three\" is not a semantic version[^\n]*\n$");
}

TEST(Manifest, BuildsOnItsOwnThreadWhenValid) {
  Manifest m = build_manifest_or_exit(embedded_manifest_text());
  EXPECT_EQ(m.identity.version, "1.3.8");
}

TEST(SemVer, ParsesStrictSemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{{"1.3.8", true},
                                                  {"0.0.0", true},
                                                  {"10.20.30-rc.1+build.5", true},
                                                  {"1.3", false},
                                                  {"1.3.8.1", false},
                                                  {"1.03.8", false},
                                                  {"1.3.-8", false},
                                                  {"1.3.8-", false},
                                                  {"1.3.8+", false},
                                                  {"", false},
                                                  {"99999999999999999999.0.0", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text).ok(), c.ok);
  }
  auto v = parse_semver("2.0.1-beta.2+abc");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->pre, "beta.2");
  EXPECT_EQ(v->build, "abc");
}

TEST(WindowOptions, PagesCreateWindowsWithDefaultsAndCheckedTypes) {
  auto mini = window_config_from_options(Json{{"label", "mini"},
                                              {"url", "/mini/42"},
                                              {"title", "Mini Player"},
                                              {"width", 336},
                                              {"height", 155},
                                              {"x", 40},
                                              {"y", 40},
                                              {"resizable", false},
                                              {"alwaysOnTop", true},
                                              {"skipTaskbar", true},
                                              {"somethingNew", 1}});
  ASSERT_TRUE(mini.ok()) << mini.error();
  EXPECT_EQ(mini->url, "/mini/42");
  EXPECT_EQ(mini->width, 336);
  EXPECT_EQ(mini->x, 40);
  EXPECT_FALSE(mini->resizable);
  EXPECT_TRUE(mini->always_on_top);
  EXPECT_TRUE(mini->skip_taskbar);
  EXPECT_TRUE(mini->visible);

  struct Case {
    Json options;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Json{{"url", "/"}}, "window options need a \"label\" string"},
           {Json{{"label", "bad label"}}, "\"bad label\" is not a valid window label (letters, digits, '-', '/', ':', '_')"},
           {Json{{"label", "m"}, {"url", "https://evil.test/"}}, "window option \"url\" must be a path inside the application starting with \"/\""},
           {Json{{"label", "m"}, {"url", "/a/../../b"}}, "window option \"url\" must be a path inside the application starting with \"/\""},
           {Json{{"label", "m"}, {"width", "336"}}, "window option \"width\" must be a number"},
           {Json{{"label", "m"}, {"height", 0}}, "window option \"height\" must be a positive size"},
           {Json{{"label", "m"}, {"x", 1}}, "window options \"x\" and \"y\" go together"},
           {Json{{"label", "m"}, {"visible", 1}}, "window option \"visible\" must be a boolean"},
       }) {
    SCOPED_TRACE(c.options.dump());
    auto r = window_config_from_options(c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tarnwell_lib::host
