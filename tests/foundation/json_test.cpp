// JSON from outside the process: nesting is bounded before anything walks the value.
#include "json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell_lib {
namespace {

std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"k":)";
  return s + "0" + std::string(depth, '}');
}
std::string mixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 ? "[" : R"({"k":)";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + "null" + close;
}

TEST(OutsideJson, NestingUpToTheLimitIsReadAndDeeperIsRefused) {
  for (const auto& make : {arrays, objects, mixed}) {
    const Json at_limit = parse_outside_json(make(kMaxJsonDepth));
    EXPECT_EQ(at_limit.flatten().size(), 1u);
    for (int depth : {kMaxJsonDepth + 1, 100000}) {
      SCOPED_TRACE(depth);
      try {
        parse_outside_json(make(depth));
        ADD_FAILURE() << "accepted";
      } catch (const Json::parse_error& e) {
        EXPECT_TRUE(is_too_deep(e));
        EXPECT_STREQ(e.what(), "[json.exception.parse_error.190] parse error: JSON nested deeper than 128 levels");
      }
    }
  }
  // Wide is not deep.
  std::string wide = "[";
  for (int i = 0; i < 10000; ++i) wide += "[1],";
  wide += "[]]";
  EXPECT_EQ(parse_outside_json(wide).size(), 10001u);
}

TEST(OutsideJson, SyntaxErrorsAreTheReadersOwnAndTheCallerSeesEveryEvent) {
  try {
    parse_outside_json("{\"a\":");
    ADD_FAILURE() << "accepted";
  } catch (const Json::parse_error& e) {
    EXPECT_FALSE(is_too_deep(e));
    EXPECT_EQ(e.id, 101);
  }
  std::vector<std::string> keys;
  const Json kept = parse_outside_json(R"({"a":1,"drop":2,"b":[3]})", [&](int, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    keys.push_back(parsed.get<std::string>());
    return parsed != "drop";
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "drop", "b"}));
  EXPECT_EQ(kept, Json::parse(R"({"a":1,"b":[3]})"));
}

}  // namespace
}  // namespace tarnwell_lib
