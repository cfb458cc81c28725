// Operating-system errors read as the system's description followed by " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace tarnwell_lib {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);
// Same, for the last errno.
std::string last_os_error_text();
// For std::error_code from <filesystem>: system-category codes get the os-error form, others their message.
std::string error_code_text(const std::error_code& ec);

}  // namespace tarnwell_lib
