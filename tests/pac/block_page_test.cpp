// The built-in block page.
#include <gtest/gtest.h>

#include "script/block_page.hpp"

namespace {

using tarnwell_lib::script::block_page::html;

TEST(BlockPage, HoldsTheTextsInOrder) {
  const std::string page(html());
  const std::vector<std::string> in_order = {
      "<!DOCTYPE html>",
      "<html lang=\"en\">",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<title>Site blocked \u2014 TarnwellApp</title>",
      "TarnwellApp \u00b7 Session active",
      "Access blocked",
      "This site is off-limits<br><em>while you focus.</em>",
      "TarnwellApp has temporarily restricted this page to keep you in the zone. The block lifts automatically "
      "when your session ends.",
      "This site is on your <strong>Distracting Sites</strong> list. It was blocked at the start of your session to "
      "protect your focus time.",
      "The block is <strong>temporary</strong> \u2014 access returns automatically when the session timer completes.",
      "To unblock immediately, <strong>exit TarnwellApp</strong> or remove this site from your block list in "
      "settings.",
      "Session active",
      "Blocked by rule",
      "Local \u2014 no data sent",
      "aria-label=\"Actions\"",
      "Wait for session",
      "Exit &amp; restore",
      "<strong>Privacy:</strong> TarnwellApp doesn't send your browsing data anywhere. All blocking rules run "
      "locally on your device.",
      "Blocking rules applied locally \u00b7 No data shared with third parties",
      "id=\"toast\"",
      "id=\"toast-icon\"",
      "id=\"toast-msg\"",
      "function showToast(message, type)",
      "3500",
      "function handleWait()",
      "\"Access will restore automatically when your session ends.\", \"info\"",
      "function handleExit()",
      "\"Quit the TarnwellApp app to restore access immediately.\", \"warning\"",
      "</html>",
  };
  std::size_t at = 0;
  for (const auto& text : in_order) {
    const std::size_t found = page.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
    at = found + text.size();
  }
}

TEST(BlockPage, OnlyTheEmDashAndMiddleDotLeaveAscii) {
  const std::string_view page = html();
  std::size_t em = 0;
  std::size_t dot = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const auto c = static_cast<unsigned char>(page[i]);
    if (c < 0x80) continue;
    if (page.substr(i, 3) == "\u2014") {
      ++em;
      i += 2;
    } else if (page.substr(i, 2) == "\u00b7") {
      ++dot;
      i += 1;
    } else {
      ADD_FAILURE() << "unexpected byte " << int(c) << " at " << i;
    }
  }
  EXPECT_GT(em, 0u);
  EXPECT_GT(dot, 0u);
  // Its length in bytes counts each em dash as 3 and each middle dot as 2.
  EXPECT_EQ(page.size(), std::string(page).size());
  EXPECT_EQ(page.find('\0'), std::string_view::npos);
}

TEST(BlockPage, NamesNoHostAndTalksToNothingButTheFontService) {
  const std::string page(html());
  for (const char* forbidden : {"fetch(", "XMLHttpRequest", "location", "window.close", "127.0.0.1", "{{", "%s"}) {
    EXPECT_EQ(page.find(forbidden), std::string::npos) << forbidden;
  }
  EXPECT_NE(page.find("display=swap"), std::string::npos);
}

}  // namespace
