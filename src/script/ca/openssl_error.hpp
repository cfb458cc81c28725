// OpenSSL's error queue as one text ("error:0A000086:SSL routines::certificate verify failed"),
// emptied as it is read.
#pragma once

#include <string>

namespace tarnwell_lib::script::ca {

// The queued errors joined by ", "; `fallback` when the queue is empty.
std::string openssl_error_text(const std::string& fallback = "unknown OpenSSL error");

}  // namespace tarnwell_lib::script::ca
