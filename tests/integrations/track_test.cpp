// Audio tracks: the catalogue's marks and the streamed, atomic download with progress events,
// against a fake backend on 127.0.0.1 and a private local data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "script/track.hpp"
#include "support.hpp"

namespace track = tarnwell_lib::script::track;
namespace fs = std::filesystem;
using tarnwell_lib::Json;
using tarnwell_test::Delivery;
using tarnwell_test::entries;
using tarnwell_test::RouteServer;
using tarnwell_test::TempDir;
using tarnwell_test::TestEnv;
using tarnwell_test::Windows;

namespace {

class Tracks : public ::testing::Test {
 protected:
  void SetUp() override {
    t.settings = {{"VITE_API_URL", backend.base()}};
    t.store->set("corvane_access_token", "acct-tok");
    bus->set_window_sink(windows);
  }
  track::TracksEnv env() {
    track::TracksEnv e;
    e.service = t.env();
    e.local_data_dir = [this]() -> tarnwell_lib::Result<fs::path> {
      if (data_dir_error) return tarnwell_lib::err(*data_dir_error);
      return data_dir;
    };
    return e;
  }
  fs::path audio() const { return data_dir / "audio"; }
  // The lookup answers {"data": {"url": ADDRESS}}.
  void lookup(std::int64_t id, const std::string& address) {
    backend.reply("POST", "/api/v1/track/" + std::to_string(id), 200, Json({{"data", {{"url", address}}}}).dump());
  }
  tarnwell_lib::Result<std::string> download(std::int64_t id) { return track::download_track(env(), *bus, id); }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const Delivery& d : windows->got()) {
      if (d.label == "main" && d.event == "download-progress") out.push_back(d.payload);
    }
    return out;
  }

  TempDir tmp;
  fs::path data_dir = tmp.path() / "local";
  std::optional<std::string> data_dir_error;
  RouteServer backend;
  TestEnv t;
  std::shared_ptr<tarnwell_lib::EventBus> bus = tarnwell_lib::make_event_bus();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>(std::vector<std::string>{"main"});
};

TEST_F(Tracks, CatalogueMarksOnlyFilesInsideTheAudioFolder) {
  fs::create_directories(audio() / "sub");
  std::ofstream(audio() / "calm.wav") << "x";
  std::ofstream(audio() / "sub" / "deep.wav") << "x";
  std::ofstream(data_dir / "x") << "outside";  // next to the audio folder
  const Json catalogue = Json::parse(R"({"data":[
      {"id":1,"title":"Calm","filename":"calm.wav","downloaded":false},
      {"id":2,"title":"No file"},
      {"id":3,"filename":"../x"},
      {"id":4,"filename":"sub/deep.wav"},
      {"id":5,"filename":".."},
      {"id":6,"filename":""},
      {"id":7,"filename":"sub"},
      {"id":8,"filename":42},
      "not a track"],
      "meta":{"total":9}})");
  backend.reply("GET", "/api/v1/tracks", 200, catalogue.dump());
  const std::vector<bool> want = {true, false, false, false, false, false, true, false};

  auto r = track::get_tracks(env());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["data"].size(), 9u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    Json expected = catalogue["data"][i];
    expected["downloaded"] = want[i];
    EXPECT_EQ((*r)["data"][i], expected) << i;
  }
  EXPECT_EQ((*r)["data"][8], "not a track");
  EXPECT_EQ((*r)["meta"], catalogue["meta"]);

  const auto sent = backend.log().back();
  EXPECT_EQ(sent.target, "/api/v1/tracks");
  EXPECT_EQ(sent.header("Authorization"), "Bearer acct-tok");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");

  // A bare list is marked the same way; other shapes come back as they were.
  backend.reply("GET", "/api/v1/tracks", 200, R"([{"filename":"calm.wav"},{"filename":"gone.wav"}])");
  EXPECT_EQ(*track::get_tracks(env()), Json::parse(R"([{"filename":"calm.wav","downloaded":true},
                                                        {"filename":"gone.wav","downloaded":false}])"));
  for (const char* other : {R"({"data":{"filename":"calm.wav"}})", R"({"tracks":[{"filename":"calm.wav"}]})", "7"}) {
    backend.reply("GET", "/api/v1/tracks", 200, other);
    EXPECT_EQ(*track::get_tracks(env()), Json::parse(other));
  }
}

TEST_F(Tracks, CatalogueFailures) {
  struct Case {
    std::function<void()> arrange;
    std::string error;  // a text ending in ": " is a prefix
  };
  const std::string dead = "http://127.0.0.1:" + std::to_string(tarnwell_test::unused_loopback_port());
  const std::vector<Case> cases = {
      {[&] { backend.reply("GET", "/api/v1/tracks", 404, "no tracks here", "text/plain"); },
       "HTTP 404 Not Found: no tracks here"},
      {[&] { backend.reply("GET", "/api/v1/tracks", 500, R"({"message":"boom"})"); },
       R"(HTTP 500 Internal Server Error: {"message":"boom"})"},
      {[&] { backend.reply("GET", "/api/v1/tracks", 200, "<html>", "text/html"); }, "JSON parse error: "},
      {[&] { backend.reply("GET", "/api/v1/tracks", 200, std::string(100000, '[') + std::string(100000, ']')); },
       "JSON parse error: parse error: JSON nested deeper than 128 levels"},
      {[&] { t.settings["VITE_API_URL"] = dead; },
       "Request error: error sending request for url (" + dead + "/api/v1/tracks): "},
      {[&] { t.store->set("corvane_access_token", nullptr); }, "No access token found"},
      {[&] { t.open_error = "Not a directory (os error 20)"; }, "Not a directory (os error 20)"},
      {[&] {
         backend.reply("GET", "/api/v1/tracks", 200, "[]");
         data_dir_error = "no home folder";
       },
       "Cannot resolve app local data dir: no home folder"},
      {[&] {
         backend.reply("GET", "/api/v1/tracks", 200, "[]");
         std::ofstream(tmp.path() / "file") << "x";
         data_dir = tmp.path() / "file" / "local";
       },
       "Dir error: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SetUp();
    t.open_error.reset();
    data_dir_error.reset();
    data_dir = tmp.path() / "local";
    c.arrange();
    auto r = track::get_tracks(env());
    ASSERT_FALSE(r) << c.error;
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(Tracks, DownloadLooksUpTheAddressThenFetchesItWithoutCredentials) {
  backend.reply("GET", "/files/tracks/calm.wav", 200, "RIFF-calm", "audio/wav");
  struct Case {
    std::int64_t id;
    Json reply;
  };
  const std::string file = backend.base() + "/files/tracks/calm.wav";
  const std::vector<Case> cases = {
      {7, Json({{"url", file}})},
      {8, Json({{"data", {{"url", file}}}})},
      {9, Json({{"url", 5}, {"data", {{"url", file}}}})},
      {-3, Json({{"url", file}, {"data", {{"url", "http://127.0.0.1:1/other.wav"}}}})},
  };
  for (const Case& c : cases) {
    backend.reply("POST", "/api/v1/track/" + std::to_string(c.id), 200, c.reply.dump());
    auto r = download(c.id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (audio() / "calm.wav").string());
    EXPECT_EQ(tarnwell_test::read_file(audio() / "calm.wav"), "RIFF-calm");
    const auto log = backend.log();
    ASSERT_GE(log.size(), 2u);
    const auto& post = log[log.size() - 2];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/api/v1/track/" + std::to_string(c.id));
    EXPECT_EQ(post.header("Authorization"), "Bearer acct-tok");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(log.back().target, "/files/tracks/calm.wav");
    EXPECT_FALSE(log.back().header("Authorization"));
    EXPECT_FALSE(log.back().header("Content-Type"));
  }
  EXPECT_EQ(entries(audio()), std::set<std::string>{"calm.wav"});
}

TEST_F(Tracks, DownloadFailuresAndWhatTheyLeave) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(tarnwell_test::unused_loopback_port());
  backend.reply("GET", "/files/denied.wav", 403, "denied", "text/plain");
  backend.reply("GET", "/files/busy.wav", 599, "busy", "text/plain");
  backend.reply("GET", "/files/", 200, "RIFF", "audio/wav");
  struct Case {
    std::function<void()> arrange;
    std::string error;  // a text ending in ": " is a prefix
    std::size_t file_requests;
  };
  const auto files_fetched = [&] {
    return backend.count("GET", "/files/denied.wav") + backend.count("GET", "/files/busy.wav") +
           backend.count("GET", "/files/");
  };
  const std::vector<Case> cases = {
      {[&] { backend.reply("POST", "/api/v1/track/1", 200, R"({"data":{"id":1}})"); }, "No url field in response", 0},
      {[&] { backend.reply("POST", "/api/v1/track/1", 200, R"({"url":null,"data":{"url":3}})"); },
       "No url field in response", 0},
      {[&] { backend.reply("POST", "/api/v1/track/1", 404, R"({"message":"Track not found."})"); },
       R"(HTTP 404 Not Found: {"message":"Track not found."})", 0},
      {[&] { backend.reply("POST", "/api/v1/track/1", 599, "busy", "text/plain"); }, "HTTP 599 <unknown status code>: busy", 0},
      {[&] { backend.reply("POST", "/api/v1/track/1", 200, "nope", "text/plain"); }, "JSON parse error: ", 0},
      {[&] { lookup(1, backend.base() + "/files/denied.wav"); },
       "Download HTTP 403 Forbidden for " + backend.base() + "/files/denied.wav: denied", 1},
      {[&] { lookup(1, backend.base() + "/files/busy.wav"); },
       "Download HTTP 599 <unknown status code> for " + backend.base() + "/files/busy.wav: busy", 1},
      {[&] { lookup(1, backend.base() + "/files/"); }, "Write create error: Is a directory (os error 21)", 1},
      {[&] { lookup(1, "files/track.wav"); }, "Download request error: ", 0},
      {[&] { lookup(1, "file:///etc/passwd"); }, "Download request error: ", 0},
      {[&] { lookup(1, dead + "/t.wav"); }, "Download request error: error sending request for url (" + dead + "/t.wav): ",
       0},
      {[&] { t.store->remove("corvane_access_token"); }, "No access token found", 0},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    const std::size_t before = files_fetched();
    auto r = download(1);
    ASSERT_FALSE(r) << c.error;
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(files_fetched() - before, c.file_requests)
        << c.error;
    // The folder is made first and nothing is left in it.
    EXPECT_TRUE(fs::is_directory(audio())) << c.error;
    EXPECT_TRUE(entries(audio()).empty()) << c.error;
  }
  EXPECT_TRUE(progress().empty());
}

TEST_F(Tracks, FileNameIsTheLastSegmentBeforeTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.test/a/track.mp3?sig=abc", "track.mp3"},
      {"https://cdn.test/a/tr?ack.mp3", "tr"},
      {"https://cdn.test/a/track.mp3?next=/b/c.mp3", "track.mp3"},
      {"https://cdn.test/a/", ""},
      {"track.mp3", "track.mp3"},
      {"https://cdn.test/a/x%2F..%2Fy", "x%2F..%2Fy"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(track::file_name_from_url(url), name) << url;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(track::is_plain_file_name(bad)) << bad;
  EXPECT_FALSE(track::is_plain_file_name(std::string("a\0b", 3)));
  EXPECT_TRUE(track::is_plain_file_name("..x"));

  // Saved under that name, encoded segments and all, inside the folder.
  backend.reply("GET", "/files/x/../y", 200, "RIFF", "audio/wav");  // the server decodes the path
  backend.reply("GET", "/files/song.wav", 200, "RIFF-song", "audio/wav");
  lookup(2, backend.base() + "/files/x%2F..%2Fy");
  auto saved = download(2);
  ASSERT_TRUE(saved) << saved.error();
  lookup(3, backend.base() + "/files/song.wav?sig=abc&exp=1");
  auto r = download(3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(backend.log().back().target, "/files/song.wav?sig=abc&exp=1");
  EXPECT_EQ(entries(audio()), (std::set<std::string>{"x%2F..%2Fy", "song.wav"}));
}

TEST_F(Tracks, ProgressFollowsEachChunkWhileMainIsOpen) {
  // The file arrives as 400, 400 and 200 bytes; each piece goes out once the event of the one
  // before has been seen.
  const std::string body = std::string(400, 'a') + std::string(400, 'b') + std::string(200, 'c');
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t seen = 0;
  bus->listen("download-progress", [&](const std::string&, const Json& p) {
    std::lock_guard lock(mu);
    seen = p["downloaded"].get<std::uint64_t>();
    cv.notify_all();
  });
  backend.on("GET", "/files/long.wav", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "audio/wav", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen >= offset; })) return false;
      }
      const std::size_t n = offset < 800 ? 400 : 200;
      sink.write(body.data() + offset, n);
      return true;
    });
  });
  lookup(5, backend.base() + "/files/long.wav");
  windows = std::make_shared<Windows>(std::vector<std::string>{"main", "mini"});
  bus->set_window_sink(windows);

  auto r = download(5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tarnwell_test::read_file(audio() / "long.wav"), body);
  const auto events = progress();
  ASSERT_EQ(events.size(), 3u);
  const double percents[] = {40.0, 80.0, 100.0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].dump(), Json({{"trackId", 5}, {"downloaded", (i + 1) * 400 - (i == 2 ? 200 : 0)},
                                      {"total", 1000}, {"percent", percents[i]}})
                                    .dump());
  }
  std::size_t to_mini = 0;
  for (const auto& d : windows->got()) to_mini += d.label == "mini";
  EXPECT_EQ(to_mini, 3u);
}

TEST_F(Tracks, WithoutADeclaredLengthTotalIsNullAndThereIsNoPercent) {
  backend.on("GET", "/files/stream.wav", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("audio/wav", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 300) {
        sink.done();
        return true;
      }
      sink.write(std::string(100, 'z').data(), 100);
      return true;
    });
  });
  lookup(6, backend.base() + "/files/stream.wav");
  ASSERT_TRUE(download(6));
  EXPECT_EQ(fs::file_size(audio() / "stream.wav"), 300u);
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  for (const Json& e : events) {
    EXPECT_TRUE(e["total"].is_null());
    EXPECT_FALSE(e.contains("percent"));
    EXPECT_EQ(e.begin().key(), "trackId");
  }
  EXPECT_EQ(events.back()["downloaded"], 300);
}

TEST_F(Tracks, NoMainWindowSavesTheFileSilently) {
  backend.reply("GET", "/files/quiet.wav", 200, "RIFF-quiet", "audio/wav");
  lookup(4, backend.base() + "/files/quiet.wav");
  windows = std::make_shared<Windows>(std::vector<std::string>{"mini"});
  bus->set_window_sink(windows);
  ASSERT_TRUE(download(4));
  EXPECT_EQ(tarnwell_test::read_file(audio() / "quiet.wav"), "RIFF-quiet");
  EXPECT_TRUE(windows->got().empty());

  // A window that refuses the event does not stop the download either.
  windows = std::make_shared<Windows>(std::vector<std::string>{"main"});
  windows->refuse("main is closing");
  bus->set_window_sink(windows);
  EXPECT_TRUE(download(4));
}

TEST_F(Tracks, AnInterruptedDownloadLeavesNoFileAndKeepsTheEarlierOne) {
  std::atomic<bool> cut{false};
  backend.on("GET", "/files/cut.wav", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "audio/wav", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (cut && offset >= 400) return false;  // the connection drops
      const std::string piece(cut ? 400 : 1000 - offset, 'w');
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  lookup(9, backend.base() + "/files/cut.wav");

  cut = true;
  auto r = download(9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Stream read error: error reading response body from url (" + backend.base() +
                                "/files/cut.wav): ",
                            0),
            0u)
      << r.error();
  EXPECT_TRUE(entries(audio()).empty());
  backend.reply("GET", "/api/v1/tracks", 200, R"([{"filename":"cut.wav"}])");
  EXPECT_EQ((*track::get_tracks(env()))[0]["downloaded"], false);

  cut = false;
  ASSERT_TRUE(download(9));
  EXPECT_EQ(fs::file_size(audio() / "cut.wav"), 1000u);
  cut = true;
  ASSERT_FALSE(download(9));
  EXPECT_EQ(fs::file_size(audio() / "cut.wav"), 1000u);
  EXPECT_EQ(entries(audio()), std::set<std::string>{"cut.wav"});
}

TEST_F(Tracks, DownloadsOfOneFileNameTakeTurns) {
  // The first file request is held until a second one arrives for the same name (which must not
  // happen while downloads take turns) or a while has passed.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0, served = 0;
  backend.on("GET", "/files/same.wav", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    const int mine = served++;
    most = std::max(most, ++in_flight);
    cv.notify_all();
    if (mine == 0) cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return in_flight > 1; });
    --in_flight;
    res.set_content(std::string(64, mine == 0 ? 'A' : 'B'), "audio/wav");
  });
  lookup(1, backend.base() + "/files/same.wav");
  lookup(2, backend.base() + "/files/same.wav?v=2");
  auto first = std::async(std::launch::async, [&] { return download(1); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return served > 0; });
  }
  auto second = std::async(std::launch::async, [&] { return download(2); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(most, 1);
  EXPECT_EQ(tarnwell_test::read_file(audio() / "same.wav"), std::string(64, 'B'));
  EXPECT_EQ(entries(audio()), std::set<std::string>{"same.wav"});
}

}  // namespace
