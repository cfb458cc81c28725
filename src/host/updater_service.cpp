#include "host/updater_service.hpp"

#include <limits>

namespace tarnwell_lib::host {

bool UpdaterService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  if (op == "check") {
    background_([updater = updater_, answer = call.answer] { answer(updater->check()); });
    return true;
  }
  if (op == "download_and_install") {
    Args a(call);
    auto rid = a.integer("rid", 0, std::numeric_limits<std::int32_t>::max());
    if (!rid) return call.answer(err(rid.error())), true;
    background_([updater = updater_, bus = bus_, window = call.window, rid = *rid, answer = call.answer] {
      auto installed = updater->download_and_install(rid, [bus, &window](const Json& payload) {
        (void)bus->emit_to(window, updater::kProgressEvent, payload);  // a window that closed hears nothing
      });
      answer(installed ? Result<Json>(Json(nullptr)) : Result<Json>(err(installed.error())));
    });
    return true;
  }
  return false;
}

}  // namespace tarnwell_lib::host
