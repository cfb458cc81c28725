#include "script/ca/openssl_error.hpp"

#include <openssl/err.h>

namespace tarnwell_lib::script::ca {

std::string openssl_error_text(const std::string& fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += ", ";
    text += buf;
  }
  return text.empty() ? fallback : text;
}

}  // namespace tarnwell_lib::script::ca
