// Another local program that opens many connections to loopback ports and keeps them open, idle,
// until it is told to let go (bash with /dev/tcp). Made before a test lowers its own open-file
// limit: its connections hold its own descriptors, not the test's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/support.hpp"
#include "process.hpp"

namespace tarnwell_test {

class ConnectionHolder {
 public:
  ConnectionHolder() {
    // The order file names the number of connections and the ports; the program answers
    // "opened N1 N2 ..." and holds on until the stop file appears.
    const char* script =
        "while [ ! -s \"$1\" ]; do sleep 0.02; done; read count ports < \"$1\"; out=opened\n"
        "for port in $ports; do n=0\n"
        "  while [ $n -lt $count ] && exec {fd}<>\"/dev/tcp/127.0.0.1/$port\"; do n=$((n + 1)); done 2>/dev/null\n"
        "  out=\"$out $n\"; done\n"
        "echo \"$out\"\n"
        "while [ ! -e \"$2\" ]; do sleep 0.02; done\n";
    auto holder = tarnwell_lib::process::spawn({.program = "bash",
                                                .args = {"-c", script, "holder", order_.string(), stop_.string()},
                                                .stdin_mode = tarnwell_lib::process::StdinMode::Null,
                                                .stdin_data = {},
                                                .cwd = {},
                                                .env = {}});
    if (!holder) {
      std::fprintf(stderr, "cannot start bash: %s\n", holder.error().c_str());
      std::_Exit(2);
    }
    std::move(*holder).read_lines({.on_line =
                                       [this](tarnwell_lib::process::Stream, std::string_view line) {
                                         std::lock_guard lock(mu_);
                                         if (line.starts_with("opened")) opened_ = std::string(line);
                                         cv_.notify_all();
                                       },
                                   .on_overlong = {},
                                   .on_end =
                                       [this] {
                                         std::lock_guard lock(mu_);
                                         ended_ = true;
                                         cv_.notify_all();
                                       },
                                   .max_line_bytes = 1024});
  }
  ~ConnectionHolder() { release(); }
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  // Opens `count` connections to each port in turn and keeps them; answers what the program said,
  // "opened 600 600" when every connection was made.
  std::string open(int count, const std::vector<std::uint16_t>& ports) {
    std::string order = std::to_string(count);
    for (auto port : ports) order += " " + std::to_string(port);
    write_file(order_, order + "\n");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !opened_.empty() || ended_; });
    return opened_;
  }
  // Lets go of every connection; returns once the program has ended.
  void release() {
    write_file(stop_, "");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

 private:
  TempDir dir_;
  const std::filesystem::path order_ = dir_.path() / "order";
  const std::filesystem::path stop_ = dir_.path() / "stop";
  std::mutex mu_;
  std::condition_variable cv_;
  std::string opened_;
  bool ended_ = false;
};

}  // namespace tarnwell_test
