// The built-in settings table and the deep-link key.
//
// get_env_var maps a setting name to its value. The base addresses and the OAuth client
// identifier are fixed when the program is built (CMake cache variables, see ARCHITECTURE.md);
// the OAuth client secret is read, on every call, from the installation's configuration:
//   1. the environment variable TARNWELL_OAUTH_CLIENT_SECRET, when set and not empty;
//   2. else the file "oauth_client_secret" in the application data folder (beside store.json),
//      which must be a regular file of the current user readable by nobody else (mode 0600 or
//      stricter); one trailing line break is dropped.
// A name not in the table, or no configured secret, gives an empty text. The secret is never
// logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell_lib::script::env {

inline constexpr const char* kSecretEnvVar = "TARNWELL_OAUTH_CLIENT_SECRET";
inline constexpr const char* kSecretFileName = "oauth_client_secret";

std::string get_env_var(const std::string& name);

// The client secret from the configuration (step 1 and 2 above); empty when none.
std::string configured_client_secret();
// Step 2 alone, for a given file (tests, installers checking their work).
std::optional<std::string> read_secret_file(const std::filesystem::path& file);

// Joins the arguments with single blanks, finds the first "?key=" and returns the text after it
// up to the first "&" or the end; nothing when there is no "?key=" or the key is empty.
std::optional<std::string> extract_key(const std::vector<std::string>& args);

}  // namespace tarnwell_lib::script::env
