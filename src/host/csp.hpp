// The content security policy header sent with every page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/manifest.hpp"

namespace tarnwell_lib::host {

// "'sha256-<base64>'" sources for the inline scripts (<script> elements without a src attribute)
// of one HTML page, in document order, without duplicates.
std::vector<std::string> inline_script_hashes(std::string_view html);

// The policy as one header value: the manifest's directives in order, "directive source source",
// joined by "; ". `script_hashes` are appended to script-src (which is created when the manifest
// has none).
std::string build_csp_header(const Manifest& manifest, const std::vector<std::string>& script_hashes = {});

}  // namespace tarnwell_lib::host
