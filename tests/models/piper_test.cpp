// Speech synthesis: the Piper engine beside the executable, its arguments, standard input and
// exit status, and the WAV the stand-in engine writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "process.hpp"

#include "integrations/support.hpp"
#include "script/tts.hpp"

namespace {

using namespace tarnwell_test;
namespace tts = tarnwell_lib::script::tts;
namespace fs = std::filesystem;

struct Piper {
  TempDir tmp;
  fs::path exe_dir() const { return tmp.path() / "app"; }
  fs::path data_dir() const { return tmp.path() / "data" / "local"; }
  fs::path piper_dir() const { return exe_dir() / "binaries" / "piper"; }
  // A shell script standing in for the engine.
  void script(const std::string& body) {
    fs::create_directories(piper_dir());
    const fs::path p = piper_dir() / "piper.exe";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  void standin() {
    fs::create_directories(piper_dir());
    for (const auto& e : fs::directory_iterator(PIPER_STANDIN_DIR)) {
      fs::copy(e.path(), piper_dir() / e.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
  tarnwell_lib::Result<std::string> run(const std::string& text) {
    return tts::run_piper_to_file(exe_dir(), data_dir(), text);
  }
};

struct Wav {
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
};

std::optional<Wav> parse_wav(const std::string& b) {
  auto u16 = [&](std::size_t o) { return static_cast<std::uint16_t>(static_cast<unsigned char>(b[o]) | static_cast<unsigned char>(b[o + 1]) << 8); };
  auto u32 = [&](std::size_t o) { return static_cast<std::uint32_t>(u16(o) | static_cast<std::uint32_t>(u16(o + 2)) << 16); };
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  if (u32(4) != b.size() - 8) return std::nullopt;
  Wav w;
  std::size_t o = 12;
  bool have_fmt = false;
  while (o + 8 <= b.size()) {
    const std::string id = b.substr(o, 4);
    const std::uint32_t len = u32(o + 4);
    if (o + 8 + len > b.size()) return std::nullopt;
    if (id == "fmt ") {
      w.format = u16(o + 8), w.channels = u16(o + 10), w.rate = u32(o + 12), w.bits = u16(o + 22);
      have_fmt = true;
    } else if (id == "data") {
      for (std::size_t i = 0; i + 1 < len; i += 2) w.samples.push_back(static_cast<std::int16_t>(u16(o + 8 + i)));
      return have_fmt ? std::optional<Wav>(w) : std::nullopt;
    }
    o += 8 + len;
  }
  return std::nullopt;
}

TEST(Piper, MissingEngineStillMakesTheDataFolder) {
  Piper p;
  auto r = p.run("hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to spawn Piper: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(p.data_dir()));
}

TEST(Piper, ExitStatusTexts) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cat >/dev/null; exit 1", "Piper failed with exit code: exit status: 1"},
      {"cat >/dev/null; exit 3", "Piper failed with exit code: exit status: 3"},
      {"cat >/dev/null; kill -9 $$", "Piper failed with exit code: signal: 9 (SIGKILL)"},
      {"cat >/dev/null; kill -TERM $$", "Piper failed with exit code: signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Piper p;
    p.script(c.body);
    LogCapture logs;
    auto r = p.run("text");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
    bool logged = false;
    for (const auto& rec : logs.records()) logged |= rec.message.rfind("Piper exited with failure after ", 0) == 0;
    EXPECT_TRUE(logged);
  }
}

TEST(Piper, CoreDumpIsNamed) {
  // Built from a wait status, as the kernel would report it.
  EXPECT_EQ(tts::exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(tts::exit_status_text(0x100), "exit status: 1");
}

TEST(Piper, ArgumentsAndTheTextReachTheEngineUnchanged) {
  Piper p;
  const fs::path got = p.tmp.path() / "got";
  p.script("printf '%s\\n' \"$@\" > '" + p.tmp.path().string() + "/args'; cat > '" + got.string() + "'");
  const std::string text = "first line\nsecond\r\nno end";
  auto r = p.run(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (p.data_dir() / "output.wav").string());
  EXPECT_EQ(read_file(got), text);
  const std::string dir = p.piper_dir().string();
  EXPECT_EQ(read_file(p.tmp.path() / "args"), "-m\n" + dir + "/en_US-hfc_female-medium.onnx\n-c\n" + dir +
                                                   "/en_US-hfc_female-medium.json\n-f\n" + *r + "\n");
  // An empty text still runs the engine, whose standard input closes at once.
  ASSERT_TRUE(p.run("").ok());
  EXPECT_EQ(read_file(got), "");
}

TEST(Piper, AnEngineThatStopsReadingGivesAStdinError) {
  Piper p;
  p.script("exit 0");
  auto r = p.run(std::string(8 * 1024 * 1024, 'a'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stdin error: Broken pipe (os error 32)");
}

// What a listener gets: the loudest sample and the length in seconds.
struct Heard {
  int loudest = 0;
  double seconds = 0;
};
Heard hear(const Wav& w) {
  Heard h;
  for (auto s : w.samples) h.loudest = std::max(h.loudest, std::abs(static_cast<int>(s)));
  h.seconds = w.rate ? static_cast<double>(w.samples.size()) / w.rate : 0;
  return h;
}

TEST(Piper, StandInSpeaksTheTextIntoAValidWavThatFollowsTheText) {
  Piper p;
  p.standin();
  auto first = p.run("A rather longer sentence for the first call,\nwith a second line.");
  ASSERT_TRUE(first.ok()) << first.error();
  const auto one = parse_wav(read_file(*first));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->format, 1);
  EXPECT_EQ(one->channels, 1);
  EXPECT_EQ(one->bits, 16);
  EXPECT_EQ(one->rate, 22050u);  // espeak-ng's own rate
  const Heard long_one = hear(*one);
  EXPECT_GT(long_one.loudest, 1000);
  // Spoken at a normal pace: a dozen words take seconds, not a blip and not a minute.
  EXPECT_GT(long_one.seconds, 2.0);
  EXPECT_LT(long_one.seconds, 20.0);

  auto second = p.run("Short.");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  const auto two = parse_wav(read_file(*second));
  ASSERT_TRUE(two);
  const Heard short_one = hear(*two);
  EXPECT_GT(short_one.loudest, 1000);
  EXPECT_GT(short_one.seconds, 0.1);
  EXPECT_LT(short_one.seconds, long_one.seconds / 2);
  // Nothing but the output file is left in the folder (the stand-in writes through a temporary
  // file and renames it).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.data_dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"output.wav"});
}

TEST(Piper, StandInFailuresKeepTheEarlierOutput) {
  struct Case {
    std::string what;
    std::string text;
    std::function<void(Piper&)> spoil;
  };
  const std::vector<Case> cases = {
      {"empty text", "", [](Piper&) {}},
      {"only white space", " \n\t\r\n", [](Piper&) {}},
      {"missing model", "hello", [](Piper& p) { fs::remove(p.piper_dir() / "en_US-hfc_female-medium.onnx"); }},
      {"model is a folder", "hello",
       [](Piper& p) {
         fs::remove(p.piper_dir() / "en_US-hfc_female-medium.onnx");
         fs::create_directory(p.piper_dir() / "en_US-hfc_female-medium.onnx");
       }},
      {"missing configuration", "hello", [](Piper& p) { fs::remove(p.piper_dir() / "en_US-hfc_female-medium.json"); }},
      {"configuration is not JSON", "hello",
       [](Piper& p) { std::ofstream(p.piper_dir() / "en_US-hfc_female-medium.json") << "{voice"; }},
      {"unknown voice", "hello",
       [](Piper& p) {
         std::ofstream(p.piper_dir() / "en_US-hfc_female-medium.json") << R"({"espeak": {"voice": "no-such-voice"}})";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Piper p;
    p.standin();
    auto earlier = p.run("The earlier speech.");
    ASSERT_TRUE(earlier.ok()) << earlier.error();
    const std::string before = read_file(*earlier);
    c.spoil(p);
    auto r = p.run(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Piper failed with exit code: exit status: 1");
    EXPECT_EQ(read_file(p.data_dir() / "output.wav"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(p.data_dir()), fs::directory_iterator()), 1);
  }
}

// Runs the stand-in itself: exit status and the line on standard error.
struct Direct {
  int exit_code = -1;
  std::string err;
};
Direct run_standin(const std::vector<std::string>& args, const std::string& text) {
  tarnwell_lib::process::Command c;
  c.program = std::string(PIPER_STANDIN_DIR) + "/piper.exe";
  c.args = args;
  c.stdin_mode = tarnwell_lib::process::StdinMode::Pipe;
  c.stdin_data = text;
  auto out = tarnwell_lib::process::run(c);
  if (!out) return {-1, out.error()};
  return {out->exit_code.value_or(-1), out->stderr_text};
}

TEST(Piper, StandInArgumentsAndTheirRefusals) {
  TempDir tmp;
  const std::string dir = PIPER_STANDIN_DIR;
  const std::string model = dir + "/en_US-hfc_female-medium.onnx", config = dir + "/en_US-hfc_female-medium.json";
  const std::string out = (tmp.path() / "speech.wav").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_starts;
  };
  const std::vector<Case> cases = {
      {{"-m", model, "-c", config, "-f", out}, 0, ""},
      {{"--model", model, "--config", config, "--output_file", out}, 0, ""},
      {{"-m", model, "-c", config}, 2, "piper: -m, -c and -f are required"},
      {{"-m", model, "-c", config, "-f"}, 2, "piper: missing value for -f"},
      {{"-m", model, "-c", config, "-f", out, "--speaker", "3"}, 2, "piper: unknown argument --speaker"},
      {{"-m", dir + "/missing.onnx", "-c", config, "-f", out}, 1, "piper: cannot read the voice model " + dir + "/missing.onnx: No such file or directory"},
      {{"-m", model, "-c", config, "-f", (tmp.path() / "no-folder" / "x.wav").string()}, 1, "piper: cannot create a file in " + (tmp.path() / "no-folder").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 5 ? c.args.back() : c.args.front());
    fs::remove(out);
    auto r = run_standin(c.args, "Hello there.");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    EXPECT_EQ(fs::exists(out), c.exit_code == 0);
  }
  // An output path through a regular file cannot be written either (root reads and writes
  // everything, so "permission denied" cannot be staged here).
  std::ofstream(tmp.path() / "plain") << "x";
  auto r = run_standin({"-m", model, "-c", config, "-f", (tmp.path() / "plain" / "x.wav").string()}, "Hello.");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
  auto empty = run_standin({"-m", model, "-c", config, "-f", out}, "");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "piper: no text to speak on standard input\n");
}

}  // namespace
