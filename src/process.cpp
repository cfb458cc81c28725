#include "process.hpp"

#include <csignal>

namespace tarnwell_lib::process {
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }
}  // namespace tarnwell_lib::process
