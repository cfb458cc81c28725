// The block page: the one HTML document a browser shows instead of a blocked site. It is built
// into the program from block_page.html and is the same for every host and every server.
#pragma once

#include <string_view>

namespace tarnwell_lib::script::block_page {

// The page's UTF-8 text; its size() is the Content-Length of every answer that carries it.
std::string_view html();

}  // namespace tarnwell_lib::script::block_page
