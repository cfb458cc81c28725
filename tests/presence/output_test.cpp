// Reading the detector's output: each line becomes a score event, an error event or nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "presence_support.hpp"

namespace tarnwell_test {
namespace {

using presence::LineKind;

struct LineCase {
  const char* name;
  std::string raw;
  LineKind kind;
  Json payload;  // score object, error text, or null
};

Json score(double s, bool p) {
  Json j = Json::object();
  j["score"] = s;
  j["present"] = p;
  return j;
}

const std::vector<LineCase>& line_cases() {
  static const std::vector<LineCase> cases = {
      {"blanks around, one more key", "  {\"score\": 72.5, \"present\": true, \"face\": {\"w\": 3}} \t", LineKind::Score,
       score(72.5, true)},
      {"integer score", R"({"score":80,"present":false})", LineKind::Score, score(80, false)},
      {"keys in any order", R"({"present":true,"score":0.25})", LineKind::Score, score(0.25, true)},
      {"array form", "[12.5, true]", LineKind::Score, score(12.5, true)},
      {"no range check", R"({"score":-5e300,"present":false})", LineKind::Score, score(-5e300, false)},
      {"score key inside a nested object is another key", R"({"score":1,"present":true,"meta":{"score":"x"}})",
       LineKind::Score, score(1, true)},
      {"other duplicate keys are ignored", R"({"score":1,"present":true,"x":1,"x":2})", LineKind::Score,
       score(1, true)},
      {"Unicode blanks trimmed", "\xE3\x80\x80{\"score\":5,\"present\":true}\xE2\x80\xA8\xC2\xA0", LineKind::Score,
       score(5, true)},
      {"duplicate score", R"({"score":1,"score":2,"present":true})", LineKind::Ignored, nullptr},
      {"duplicate present", R"({"score":1,"present":true,"present":false})", LineKind::Ignored, nullptr},
      {"score as text", R"({"score":"72","present":true})", LineKind::Ignored, nullptr},
      {"present as number", R"({"score":72,"present":1})", LineKind::Ignored, nullptr},
      {"present missing", R"({"score":72})", LineKind::Ignored, nullptr},
      {"array of three", "[1, true, 3]", LineKind::Ignored, nullptr},
      {"array wrong types", R"([1, "true"])", LineKind::Ignored, nullptr},
      {"number out of range", R"({"score":1e400,"present":true})", LineKind::Ignored, nullptr},
      {"nested deeper than 128 levels", R"({"score":1,"present":true,"face":)" + std::string(20000, '[') +
                                            std::string(20000, ']') + "}",
       LineKind::Ignored, nullptr},
      {"text after the object", R"({"score":1,"present":true} x)", LineKind::Ignored, nullptr},
      {"comment after the object", R"({"score":1,"present":true} // ok)", LineKind::Ignored, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF{\"score\":1,\"present\":true}", LineKind::Ignored, nullptr},
      {"empty", "", LineKind::Ignored, nullptr},
      {"blanks only", " \t\xC2\xA0\xE3\x80\x80", LineKind::Ignored, nullptr},
      {"plain text", "camera warming up", LineKind::Ignored, nullptr},
      {"capital Error only", "Error: camera busy", LineKind::Ignored, nullptr},
      {"error in plain text", "  camera error 5 ", LineKind::Error, "camera error 5"},
      {"error as a key of a non-score", R"({"error":"no camera"})", LineKind::Error, R"({"error":"no camera"})"},
      {"error in a value", R"({"status":"read_error"})", LineKind::Error, R"({"status":"read_error"})"},
      {"error next to a score missing present", R"({"score":72,"errors":0})", LineKind::Error,
       R"({"score":72,"errors":0})"},
      {"error after a score is not a score", R"({"score":1,"present":true} error)", LineKind::Error,
       R"({"score":1,"present":true} error)"},
      {"invalid UTF-8 replaced", "\xFF" "error \xC3", LineKind::Error, "\xEF\xBF\xBD" "error \xEF\xBF\xBD"},
  };
  return cases;
}

TEST(PresenceOutputLine, EachLineReadsAsScoreErrorOrNothing) {
  for (const auto& c : line_cases()) {
    SCOPED_TRACE(c.name);
    const auto line = presence::read_output_line(c.raw);
    EXPECT_EQ(line.kind, c.kind);
    if (c.kind != LineKind::Ignored) {
      EXPECT_EQ(line.payload.dump(), c.payload.dump());
    }
  }
  // Key order of the event payload is fixed.
  EXPECT_EQ(presence::read_output_line(R"({"present":true,"score":80})").payload.dump(),
            R"({"score":80.0,"present":true})");
}

class PresenceOutputStream : public PresenceTest {};

// The same lines, written by a detector with mixed line endings, arrive as events in order;
// standard error and over-long lines reach the log only.
TEST_F(PresenceOutputStream, DetectorLinesBecomeEventsInOrder) {
  std::string out;
  std::vector<std::pair<std::string, Json>> expected;
  const char* endings[] = {"\n", "\r\n", "\r"};
  int i = 0;
  for (const auto& c : line_cases()) {
    out += c.raw + endings[i++ % 3];
    if (c.kind == LineKind::Score) expected.emplace_back("presence-score", c.payload);
    if (c.kind == LineKind::Error) expected.emplace_back("presence-error", c.payload);
  }
  out += "{\"big\":\"" + std::string(100000, 'x') + " error\"}\n";  // skipped whole
  out += "[7, false]";                                                 // last line, no ending
  expected.emplace_back("presence-score", score(7, false));
  write_file(dir() / "stdout", out);
  write_file(dir() / "stderr", "error on stderr\r\n\nsecond\n");
  env.set("FAKE_DETECTOR_STDOUT", (dir() / "stdout").string());
  env.set("FAKE_DETECTOR_STDERR", (dir() / "stderr").string());
  env.set("FAKE_DETECTOR_EXIT_DIR", std::nullopt);  // ends right after its output

  auto detector = presence::make_presence_detector(options());
  ASSERT_TRUE(detector->start(app, std::nullopt).ok());
  ASSERT_TRUE(wait_readers_ended(1));
  EXPECT_TRUE(wait_not_running());

  std::lock_guard lock(capture->mu);
  ASSERT_EQ(capture->events.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(capture->events[k].first, expected[k].first) << k;
    EXPECT_EQ(capture->events[k].second.dump(), expected[k].second.dump()) << k;
  }
  EXPECT_EQ(capture->logs_containing("Presence detector stderr: error on stderr"), 1u);
  EXPECT_EQ(capture->logs_containing("Presence detector stderr: second"), 1u);
  EXPECT_EQ(capture->logs_containing("Presence detector error: camera error 5"), 1u);
  EXPECT_EQ(capture->logs_containing("bytes on standard output; it was skipped"), 1u);
}

}  // namespace
}  // namespace tarnwell_test
