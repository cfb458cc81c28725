// Stand-in for macOS `tccutil`:
//
//   tccutil reset <service> [<bundle identifier>]
//
// A reset returns the service's decision for that application (or for every application) to
// "not determined"; the decisions live in tccutil.json in the stand-ins' state folder.
#include <algorithm>
#include <array>
#include <iostream>
#include <string>

#include "standin.hpp"

namespace {

constexpr const char* kTool = "tccutil";
constexpr std::array<const char*, 9> kServices = {"All",        "Accessibility", "AddressBook",
                                                  "Calendar",   "Camera",        "Microphone",
                                                  "Photos",     "ScreenCapture", "SystemPolicyAllFiles"};

const char* kUsage = "Usage: tccutil reset SERVICE [BUNDLE_ID]\n";

}  // namespace

int main(int argc, char** argv) {
  standin::record_call(kTool, argc, argv);
  if (argc < 3 || argc > 4 || std::string(argv[1]) != "reset") return standin::fail(kUsage, 64);
  const std::string service = argv[2];
  const std::string client = argc == 4 ? argv[3] : "";
  if (std::none_of(kServices.begin(), kServices.end(), [&](const char* s) { return service == s; })) {
    return standin::fail("tccutil: Failed to reset " + service + ": unknown service", 70);
  }
  auto error = standin::update_state(kTool, [&](standin::Json& st) {
    auto& services = st["services"];
    if (!services.is_object()) services = standin::Json::object();
    std::vector<std::string> names;
    if (service == "All") {
      for (const char* s : kServices) {
        if (std::string(s) != "All") names.emplace_back(s);
      }
    } else {
      names.push_back(service);
    }
    for (const auto& name : names) {
      auto& clients = services[name];
      if (!clients.is_object()) clients = standin::Json::object();
      if (client.empty()) {
        for (auto& [id, decision] : clients.items()) decision["status"] = "not determined";
      } else {
        auto& decision = clients[client];
        if (!decision.is_object()) decision = standin::Json::object();
        decision["status"] = "not determined";
        decision["resets"] = decision.value("resets", 0) + 1;
      }
    }
    return true;
  });
  if (error) return standin::fail("tccutil: " + *error, 70);
  if (client.empty()) {
    std::cout << "Successfully reset " << service << "\n";
  } else {
    std::cout << "Successfully reset " << service << " approval status for " << client << "\n";
  }
  return 0;
}
