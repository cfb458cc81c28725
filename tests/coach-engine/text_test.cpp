// Stop markers, token rendering and the text forms used in messages.
#include <llama.h>

#include "support.hpp"

namespace coach_test {
namespace {

namespace agent = tarnwell_lib::script::ai::agent;

TEST(StopMarkers, PrecedenceNotPositionDecidesWhereTheOutputIsCut) {
  struct Case {
    std::string output;
    bool cut;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Plain answer.", false, "Plain answer."},
      {"Done<|end|>", true, "Done"},
      {"a |> b<|end|>c", true, "a |> b"},             // "<|end|>" outranks an earlier "|>"
      {"x<|assistant|>y<|user|>", true, "x<|assistant|>y"},  // "<|user|>" outranks "<|assistant|>"
      {"say <|system|> then <|user|>", true, "say <|system|> then "},
      {"one <| two", true, "one "},
      {"one |> two <| three", true, "one |> two "},    // "<|" outranks "|>"
      {"tail |>", true, "tail "},
      {"<|end|>", true, ""},
      {"half <|en", true, "half "},                     // "<|" alone is a marker
      {"| > < |", false, "| > < |"},
  };
  for (const auto& c : cases) {
    std::string text = c.output;
    EXPECT_EQ(agent::cut_at_stop_marker(text), c.cut) << c.output;
    EXPECT_EQ(text, c.expected) << c.output;
  }
}

TEST(StopMarkers, AMarkerSplitOverTwoTokensIsCaughtOnceComplete) {
  std::string output = "Good work";
  output += "<";
  EXPECT_FALSE(agent::cut_at_stop_marker(output));
  output += "|end|>";
  EXPECT_TRUE(agent::cut_at_stop_marker(output));
  EXPECT_EQ(output, "Good work");
}

// A piece reader over a fixed piece, following llama_token_to_piece's contract: the byte count,
// or minus the size needed when the buffer is too small.
struct FakePiece {
  std::string piece;
  int32_t second_answer = 0;  // when non-zero, what the retry answers instead
  int calls = 0;
  int32_t operator()(char* buffer, int32_t size) {
    ++calls;
    if (calls > 1 && second_answer != 0) return second_answer;
    if (static_cast<std::size_t>(size) < piece.size()) return -static_cast<int32_t>(piece.size());
    std::copy(piece.begin(), piece.end(), buffer);
    return static_cast<int32_t>(piece.size());
  }
};

TEST(TokenRendering, FollowsTheVocabularyAttributes) {
  struct Case {
    std::string name;
    agent::TokenFacts facts;
    std::string piece;
    std::string expected;
  };
  const std::uint32_t normal = LLAMA_TOKEN_ATTR_NORMAL, control = LLAMA_TOKEN_ATTR_CONTROL;
  const std::vector<Case> cases = {
      {"newline token", {true, LLAMA_TOKEN_ATTR_BYTE, false, false}, "<0x0A>", "\n"},
      {"no attribute", {false, LLAMA_TOKEN_ATTR_UNDEFINED, false, false}, "x", ""},
      {"unknown", {false, LLAMA_TOKEN_ATTR_UNKNOWN, false, false}, "<unk>", ""},
      {"unused", {false, LLAMA_TOKEN_ATTR_UNUSED, false, false}, "x", ""},
      {"byte", {false, LLAMA_TOKEN_ATTR_BYTE, false, false}, "\xC3", ""},
      {"control bos", {false, control, true, false}, "<s>", ""},
      {"control eos", {false, control, false, true}, "<|endoftext|>", ""},
      {"other control renders as itself", {false, control, false, false}, "<|user|>", "<|user|>"},
      {"normal piece", {false, normal, false, false}, " focus", " focus"},
      {"piece longer than 8 bytes", {false, normal, false, false}, " concentration", " concentration"},
      {"multibyte piece", {false, normal, false, false}, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    FakePiece fake{c.piece};
    auto r = agent::render_token(c.facts, std::ref(fake));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(TokenRendering, FailuresCarryTheirTexts) {
  const agent::TokenFacts normal{false, LLAMA_TOKEN_ATTR_NORMAL, false, false};
  struct Case {
    std::string name;
    FakePiece fake;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty piece", {""}, "Unknown Token Type"},
      {"retry still too small", {" a long piece of text", -3}, "Insufficient Buffer Space -3"},
      {"half a character", {"ab\xC3"}, "FromUtf8Error incomplete utf-8 byte sequence from index 2"},
      {"stray continuation byte", {"a\x80z"}, "FromUtf8Error invalid utf-8 sequence of 1 bytes from index 1"},
      {"broken three-byte character", {"\xE2\x82z"}, "FromUtf8Error invalid utf-8 sequence of 2 bytes from index 0"},
      {"surrogate", {"\xED\xA0\x80"}, "FromUtf8Error invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (auto c : cases) {
    auto r = agent::render_token(normal, std::ref(c.fake));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

TEST(MessageText, QuotingAndSizes) {
  EXPECT_EQ(agent::debug_quote(std::string("\0\t\n\r\"\\", 6), true), "\"\\0\\t\\n\\r\\\"\\\\\"");
  EXPECT_EQ(agent::debug_quote("it's caf\xC3\xA9", true), "\"it's caf\xC3\xA9\"");
  EXPECT_EQ(agent::debug_quote("\x7F\xC2\xA0", true), "\"\\u{7f}\\u{a0}\"");
  EXPECT_EQ(agent::debug_quote("a\xFF\xFE" "b", true), "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(agent::debug_quote("a\xFF\xFE" "b", false), "\"a\\xFF\\xFEb\"");
  EXPECT_EQ(agent::lossy_utf8("ok\xF0\x9F\x98"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(agent::size_mb(0), "0.00");
  EXPECT_EQ(agent::size_mb(2621440), "2.50");
  EXPECT_EQ(agent::size_mb(1048576ull * 4096 + 5243), "4096.01");
}

}  // namespace
}  // namespace coach_test
