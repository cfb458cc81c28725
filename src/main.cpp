#include "log.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  using namespace tarnwell_lib;
  process::ignore_sigpipe();
  log::configure({.log_dir = paths::log_dir(), .to_stdout = true, .forward = {}, .now = {}});
  log::info("tarnwell_lib", std::string("Tarnwell ") + TARNWELL_VERSION + " starting");
  return shell::run(argc, argv);
}
