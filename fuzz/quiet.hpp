// Shared by the fuzz targets: the logger writes nothing (a fuzzer runs millions of inputs).
#pragma once

#include "log.hpp"

namespace tarnwell_fuzz {

inline void quiet_logs() {
  static const bool done = [] {
    tarnwell_lib::log::configure({.log_dir = {}, .to_stdout = false, .forward = {}, .now = {}});
    return true;
  }();
  (void)done;
}

}  // namespace tarnwell_fuzz
