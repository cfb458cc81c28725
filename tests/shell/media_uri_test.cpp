// The media source of the web processes: which app:// and asset:// addresses name which files,
// and the scope the shell hands over to it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "foundation/support.hpp"
#include "host/media_uri.hpp"

namespace tarnwell_lib::host {
namespace {

namespace fs = std::filesystem;
using tarnwell_test::TempDir;
using tarnwell_test::write_file;

// encodeURIComponent of a whole path, as the pages build asset addresses.
std::string one_segment(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class MediaUri : public testing::Test {
 protected:
  void SetUp() override {
    pages = tmp.path() / "pages";
    data = tmp.path() / "data";
    fs::create_directories(pages / "sounds");
    fs::create_directories(data / "audio");
    fs::create_directories(data / "certificates");
    write_file(pages / "index.html", "<html>");
    write_file(pages / "sounds" / "bell.wav", "RIFF");
    write_file(data / "audio" / "Rain #1.mp3", "ID3");
    write_file(data / "certificates" / "ca.key", "KEY");
    write_file(data / "oauth_client_secret", "SECRET");
    write_file(tmp.path() / "outside.wav", "RIFF");
    fs::create_symlink(tmp.path() / "outside.wav", data / "audio" / "out.wav");
    scope = MediaScope{pages, {data}, {"certificates", "oauth_client_secret"}};
  }
  TempDir tmp;
  fs::path pages, data;
  MediaScope scope;
};

TEST_F(MediaUri, NamesTheFilesTheSchemesServe) {
  const std::string track = (data / "audio" / "Rain #1.mp3").string();
  const fs::path real_track = fs::canonical(track);
  struct Case {
    std::string uri;
    fs::path file;
  };
  for (const Case& c : std::vector<Case>{
           {"asset://localhost/" + one_segment(track), real_track},
           {"asset://localhost" + std::string("/") + one_segment(track) + "?v=2#t=10", real_track},
           // convertFileSrc keeps the slashes and encodes each segment
           {"asset://localhost" + (data / "audio").string() + "/Rain%20%231.mp3", real_track},
           {"app://localhost/sounds/bell.wav", fs::canonical(pages / "sounds" / "bell.wav")},
           {"app://localhost/sounds/bell.wav?x=1", fs::canonical(pages / "sounds" / "bell.wav")},
       }) {
    SCOPED_TRACE(c.uri);
    auto r = resolve_media_uri(c.uri, scope);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.file);
  }
}

TEST_F(MediaUri, RefusesWhatTheSchemesWouldRefuse) {
  const std::string d = data.string();
  for (const std::string& uri : std::vector<std::string>{
           "asset://localhost/" + one_segment(tmp.path().string() + "/outside.wav"),
           "asset://localhost/" + one_segment(d + "/audio/out.wav"),
           "asset://localhost/" + one_segment(d + "/audio/../../outside.wav"),
           "asset://localhost/" + one_segment(d + "/certificates/ca.key"),
           "asset://localhost/" + one_segment(d + "/oauth_client_secret"),
           "asset://localhost/" + one_segment(d + "/audio/missing.mp3"),
           "asset://localhost/" + one_segment(d + "/audio"),
           "asset://localhost/%2Fetc%2Fpasswd",
           "asset://localhost/" + one_segment(d) + "%2Faudio%00x",
           "asset://localhost/%zz",
           "asset://elsewhere/" + one_segment(d + "/audio/Rain #1.mp3"),
           "app://localhost/lobby",  // a client-side route is a page, not media
           "app://localhost/sounds/missing.wav",
           "app://localhost/sounds/..%2f..%2foutside.wav",
           "app://localhost/../outside.wav",
           "file://" + tmp.path().string() + "/outside.wav",
           "https://localhost/sounds/bell.wav",
           "",
       }) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(resolve_media_uri(uri, scope).ok());
  }
  // No page folder handed over: no page media at all.
  EXPECT_FALSE(resolve_media_uri("app://localhost/sounds/bell.wav", MediaScope{{}, {data}, {}}).ok());
}

TEST(MediaScopeText, RoundTripsAndRefusesAnythingElse) {
  const MediaScope scope{"/usr/share/tarnwell/web", {"/home/ann/.local/share/app", "/usr/share/tarnwell"}, {"certificates"}};
  auto back = parse_media_scope(media_scope_text(scope));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->pages, scope.pages);
  EXPECT_EQ(back->asset_roots, scope.asset_roots);
  EXPECT_EQ(back->denied_names, scope.denied_names);
  for (const char* bad : {"", "[]", "{", R"({"pages": "/p", "assetRoots": []})",
                          R"({"pages": 1, "assetRoots": [], "deniedNames": []})",
                          R"({"pages": "/p", "assetRoots": [1], "deniedNames": []})",
                          R"({"pages": "/p", "assetRoots": [], "deniedNames": [], "more": true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_media_scope(bad).ok());
  }
}

}  // namespace
}  // namespace tarnwell_lib::host
