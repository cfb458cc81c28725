// Trust in the application's root certificate: the file resources/certificates/ca.crt of the
// resource folder, checked, imported into the login keychain and trusted as a root for SSL, or
// removed again, all through the `security` tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"
#include "result.hpp"

namespace tarnwell_lib::script::ca::macos_only {

inline constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";

// Standard base64 (RFC 4648 alphabet with "+" and "/"), "=" padding required and canonical:
// the length is a multiple of 4, padding only at the end, unused bits of the last symbol zero.
// Errors: "Invalid symbol 45, offset 3.", "Invalid input length.", "Invalid padding.",
// "Invalid last symbol 66, offset 5.".
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The DER bytes of the first PEM certificate block of a file. Errors: "read_to_string error: "
// and the system's text (also for a file that is not UTF-8), "no PEM certificate block found",
// "base64 decode error: " and the decoder's text.
Result<std::vector<std::uint8_t>> read_cert_der_from_pem(const std::filesystem::path& file);

// SHA-1 of the bytes as 40 upper-case hexadecimal digits.
std::string sha1_hex(const std::vector<std::uint8_t>& bytes);

struct TrustDeps {
  process::Runner& runner;
  // The `security` program: a path, or a bare name looked up on the search path.
  std::string security = "security";
  // The application's resource folder, or the shell's error text.
  std::function<Result<std::filesystem::path>()> resource_dir;
};

// The resource folder joined with resources/certificates. Error: "resource_dir error: " and the
// resource folder's own error text.
Result<std::filesystem::path> get_bundled_cert_dir(const TrustDeps& deps);

// What `security login-keychain` prints (trimmed, surrounding double quotes removed), else
// $HOME/Library/Keychains/login.keychain-db.
std::string login_keychain_path(const TrustDeps& deps);

// "OK", "NOT_OK" or "NOT_FOUND".
Result<std::string> check_certificate(const TrustDeps& deps);
// "OK" once the certificate is in the login keychain and trusted as a root for SSL: after the import
// and the trust step, the same check as check_certificate must pass.
Result<std::string> install_certificate(const TrustDeps& deps);
// Removes the certificate (by thumbprint) from the login keychain and the System keychain.
Result<void> uninstall_certificate(const TrustDeps& deps);
// The root certificate file's path (the file need not exist).
Result<std::string> get_certificate_path(const TrustDeps& deps);

}  // namespace tarnwell_lib::script::ca::macos_only
