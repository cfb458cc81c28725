// Runs the PAC server for a benchmark: pac_bench_server PORT DOMAINS SCRIPT_OUT
// Starts the server on 127.0.0.1:PORT with DOMAINS generated host names (half of them with the
// www label, as the pages send them), writes the exact script it serves to SCRIPT_OUT (for the
// reference server), prints "ready" once listening and runs until standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "events.hpp"
#include "log.hpp"
#include "script/pac.hpp"

using namespace tarnwell_lib;

namespace {

class Bus final : public EventBus {
 public:
  Result<void> emit(const std::string&, const Json& payload) override {
    std::lock_guard lock(mu);
    if (payload == Json(true)) ++trues;
    cv.notify_all();
    return ok();
  }
  Result<void> emit_to(const std::string&, const std::string& e, const Json& p) override { return emit(e, p); }
  Result<void> emit_if_main(const std::string& e, const Json& p) override { return emit(e, p); }
  bool has_window(const std::string&) const override { return false; }
  ListenerId listen(const std::string&, Listener) override { return 0; }
  void unlisten(ListenerId) override {}
  void set_window_sink(std::shared_ptr<WindowSink>) override {}
  std::mutex mu;
  std::condition_variable cv;
  int trues = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pac_bench_server PORT DOMAINS SCRIPT_OUT\n";
    return 2;
  }
  log::configure({.log_dir = {}, .to_stdout = false, .forward = {}, .now = {}});
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const int count = std::stoi(argv[2]);
  std::vector<std::string> domains;
  for (int i = 0; domains.size() < static_cast<std::size_t>(count); ++i) {
    const std::string host = "site" + std::to_string(i) + ".example";
    domains.push_back(host);
    if (domains.size() < static_cast<std::size_t>(count)) domains.push_back("www." + host);
  }
  std::ofstream(argv[3], std::ios::binary) << script::pac::generate_pac_content(domains, 50000);

  Bus bus;
  script::pac::PacServer server;
  server.start(bus, port, 50000, domains);
  {
    std::unique_lock lock(bus.mu);
    bus.cv.wait(lock, [&] { return bus.trues >= 2; });
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop(bus);
  return 0;
}
