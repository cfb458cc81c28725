// Serving files to the pages: MIME types, Range headers, the page folder with its single-page
// fallback, and the asset scope.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/support.hpp"
#include "host/web_files.hpp"

namespace tarnwell_lib::host {
namespace {

namespace fs = std::filesystem;
using tarnwell_test::TempDir;
using tarnwell_test::write_file;

TEST(Mime, TypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/assets/app-1a2b.js", "text/javascript; charset=utf-8"},
           {"/assets/worker.mjs", "text/javascript; charset=utf-8"},
           {"/assets/app.CSS", "text/css; charset=utf-8"},
           {"/mediapipe/vision_wasm_internal.wasm", "application/wasm"},
           {"/sounds/bell.wav", "audio/wav"},
           {"/audio/track.mp3", "audio/mpeg"},
           {"/audio/rain.OGG", "audio/ogg"},
           {"/audio/Track.WAV", "audio/wav"},
           {"/logo.svg", "image/svg+xml"},
           {"/fonts/inter.woff2", "font/woff2"},
           {"/models/face.tflite", "application/octet-stream"},
           {"/manifest.json", "application/json"},
           {"/no-extension", "application/octet-stream"},
           {"/weird.xyz", "application/octet-stream"},
       }) {
    EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
  }
}

TEST(PercentDecoding, IsStrict) {
  EXPECT_EQ(percent_decode("/audio/track%201.wav").value(), "/audio/track 1.wav");
  EXPECT_EQ(percent_decode("/%2e%2E%2f").value(), "/../");
  EXPECT_EQ(percent_decode("/caf%C3%A9").value(), "/caf\xC3\xA9");
  for (const char* bad : {"/%", "/%2", "/%zz", "/a%00b"}) EXPECT_FALSE(percent_decode(bad).ok()) << bad;
  EXPECT_EQ(percent_encode_path("/data/track 1#?.wav"), "/data/track%201%23%3F.wav");
}

TEST(Range, OneRangeIsServedEverythingElseGetsTheWholeFile) {
  using Kind = RangeAnswer::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t start, end;
    const char* content_range;
  };
  const std::uint64_t cap = 1000;
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 100, Kind::Whole, 0, 0, nullptr},
           {"bytes=0-", 100, Kind::Partial, 0, 99, "bytes 0-99/100"},
           {"bytes=10-19", 100, Kind::Partial, 10, 19, "bytes 10-19/100"},
           {"bytes=90-500", 100, Kind::Partial, 90, 99, "bytes 90-99/100"},
           {"bytes=-10", 100, Kind::Partial, 90, 99, "bytes 90-99/100"},
           {"bytes=-500", 100, Kind::Partial, 0, 99, "bytes 0-99/100"},
           {" bytes=5-5 ", 100, Kind::Partial, 5, 5, "bytes 5-5/100"},
           {"bytes=0-", 5000, Kind::Partial, 0, 999, "bytes 0-999/5000"},  // cut to the cap
           {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0, "bytes */100"},
           {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0, "bytes */100"},
           {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0, "bytes */0"},
           {"bytes=20-10", 100, Kind::Whole, 0, 0, nullptr},
           {"bytes=0-1,5-6", 100, Kind::Whole, 0, 0, nullptr},
           {"items=0-1", 100, Kind::Whole, 0, 0, nullptr},
           {"bytes=a-b", 100, Kind::Whole, 0, 0, nullptr},
           {"bytes=99999999999999999999-", 100, Kind::Whole, 0, 0, nullptr},
           {"bytes", 100, Kind::Whole, 0, 0, nullptr},
       }) {
    SCOPED_TRACE(c.header ? std::string(*c.header) : "(none)");
    auto r = parse_range(c.header, c.size, cap);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(r.range.start, c.start);
      EXPECT_EQ(r.range.end, c.end);
    }
    if (c.content_range) {
      EXPECT_EQ(content_range_header(r, c.size), c.content_range);
    }
  }
}

class PageFolder : public testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "dist";
    fs::create_directories(root / "assets");
    fs::create_directories(root / "updater");
    write_file(root / "index.html", "<html>index</html>");
    write_file(root / "assets" / "app.js", "console.log(1)");
    write_file(root / "updater" / "index.html", "<html>updater</html>");
    write_file(tmp.path() / "secret.txt", "secret");
    fs::create_symlink(tmp.path() / "secret.txt", root / "assets" / "escape.js");
    fs::create_symlink(tmp.path(), root / "up");
  }
  Result<PageFile> get(std::string_view path) { return resolve_page_file(root, path); }

  TempDir tmp;
  fs::path root;
};

TEST_F(PageFolder, ServesFilesFoldersAndClientSideRoutes) {
  struct Case {
    const char* path;
    const char* file;  // relative to root
    bool fallback;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/", "index.html", false},
           {"", "index.html", false},
           {"/assets/app.js", "assets/app.js", false},
           {"/assets/app.js?v=3", "assets/app.js", false},
           {"/updater/", "updater/index.html", false},
           {"/updater", "updater/index.html", false},
           {"/mini/12", "index.html", true},
           {"/session/celebrate/7/", "index.html", true},
           {"/lobby", "index.html", true},
           {"//assets//app.js", "assets/app.js", false},
       }) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->path, fs::canonical(root / c.file));
    EXPECT_EQ(r->fallback, c.fallback);
  }
}

TEST_F(PageFolder, RefusesClimbingEscapesAndMissingFiles) {
  for (const char* path : {"/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt", "/assets/..%2F..%2Fsecret.txt",
                           "/assets/escape.js", "/up/secret.txt", "/missing.js", "/assets/missing.css", "/a%00b",
                           "/%zz", "/.."}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(get(path).ok());
  }
  EXPECT_FALSE(resolve_page_file(tmp.path() / "no-such-folder", "/").ok());
}

class Assets : public testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    resources = tmp.path() / "resources";
    fs::create_directories(data / "audio");
    fs::create_directories(data / "certificates");
    fs::create_directories(resources / "sounds");
    fs::create_directories(resources / "certificates");
    write_file(data / "audio" / "track 1.wav", "RIFF");
    write_file(data / "certificates" / "ca.key", "PRIVATE");
    write_file(data / "oauth_client_secret", "SECRET");
    write_file(resources / "sounds" / "bell.wav", "RIFF");
    write_file(resources / "certificates" / "ca.crt", "CERT");
    write_file(tmp.path() / "outside.txt", "outside");
    fs::create_symlink(tmp.path() / "outside.txt", data / "audio" / "escape.wav");
    fs::create_symlink(data / "certificates" / "ca.key", data / "audio" / "key.wav");
    fs::create_symlink(resources / "sounds" / "bell.wav", data / "audio" / "bell-link.wav");
  }
  AssetScope scope() {
    return AssetScope({data, data, resources, tmp.path() / "not-there"}, {"certificates", "oauth_client_secret"});
  }

  TempDir tmp;
  fs::path data, resources;
};

TEST_F(Assets, ServesRegularFilesInsideTheScope) {
  auto s = scope();
  for (const fs::path& p : {data / "audio" / "track 1.wav", resources / "sounds" / "bell.wav", data / "audio" / "bell-link.wav"}) {
    SCOPED_TRACE(p.string());
    auto r = s.resolve(p.string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fs::is_regular_file(*r));
  }
  EXPECT_EQ(s.resolve((data / "audio" / "bell-link.wav").string()).value(), fs::canonical(resources / "sounds" / "bell.wav"));
}

TEST_F(Assets, TheWholePathAsOneEncodedSegmentIsTheSameFile) {
  // The pages encode the whole absolute path as one segment ("/" as %2F); the request path then
  // starts with "/%2F". Both spellings reach the same file, and neither escapes with "..".
  auto s = scope();
  std::string one_segment = "/";
  for (char c : (data / "audio" / "track 1.wav").string()) {
    if (c == '/') one_segment += "%2F";
    else if (c == ' ') one_segment += "%20";
    else one_segment += c;
  }
  auto decoded = percent_decode(one_segment);
  ASSERT_TRUE(decoded.ok());
  auto r = s.resolve(*decoded);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, fs::canonical(data / "audio" / "track 1.wav"));
  for (const std::string& escape : {one_segment + "%2F..%2F..%2F..%2Foutside.txt", "/%2F" + percent_encode_path(data.string()) + "%2F..%2Foutside.txt"}) {
    SCOPED_TRACE(escape);
    auto d = percent_decode(escape);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(s.resolve(*d).error(), "asset path must not contain \"..\"");
  }
}

TEST_F(Assets, RefusesEverythingElse) {
  auto s = scope();
  struct Case {
    std::string path;
    const char* error;
  };
  const std::string d = data.string();
  for (const Case& c : std::vector<Case>{
           {d + "/certificates/ca.key", "asset path is outside the allowed scope"},
           {d + "/oauth_client_secret", "asset path is outside the allowed scope"},
           {resources.string() + "/certificates/ca.crt", "asset path is outside the allowed scope"},
           {d + "/audio/key.wav", "asset path is outside the allowed scope"},
           {d + "/audio/escape.wav", "asset path is outside the allowed scope"},
           {tmp.path().string() + "/outside.txt", "asset path is outside the allowed scope"},
           {"/etc/passwd", "asset path is outside the allowed scope"},
           {d + "/audio/../../outside.txt", "asset path must not contain \"..\""},
           {d + "/audio/..", "asset path must not contain \"..\""},
           {std::string("/a\0b", 4), "asset path contains NUL"},
           {"audio/track 1.wav", "asset path must be absolute"},
           {"", "asset path must be absolute"},
           {d + "/audio/missing.wav", "asset not found"},
           {d + "/audio", "asset is not a file"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = s.resolve(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace tarnwell_lib::host
