#include "script/block_page.hpp"

#include <cstddef>

// Built from block_page.html (see the asset rule in CMakeLists.txt).
extern "C" {
extern const unsigned char tarnwell_asset_script_block_page_html[];
extern const std::size_t tarnwell_asset_script_block_page_html_size;
}

namespace tarnwell_lib::script::block_page {

std::string_view html() {
  return {reinterpret_cast<const char*>(tarnwell_asset_script_block_page_html),
          tarnwell_asset_script_block_page_html_size};
}

}  // namespace tarnwell_lib::script::block_page
