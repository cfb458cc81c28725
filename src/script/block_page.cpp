#include "script/block_page.hpp"

// Placeholder until the block page document is built into the program.
namespace tarnwell_lib::script::block_page {

std::string_view html() {
  static constexpr std::string_view kPage =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Blocked</title></head>"
      "<body><h1>This site is blocked during your focus session</h1></body></html>";
  return kPage;
}

}  // namespace tarnwell_lib::script::block_page
