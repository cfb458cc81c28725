#include "host/oauth_service.hpp"

namespace tarnwell_lib::host {

bool OauthService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  Args a(call);
  if (op == "cancel") {
    auto port = a.integer("port", 0, 65535);
    if (!port) return call.answer(err(port.error())), true;
    auto r = listener_.cancel(static_cast<std::uint16_t>(*port));
    call.answer(r ? Result<Json>(Json(nullptr)) : Result<Json>(err(r.error())));
    return true;
  }
  if (op != "start") return false;
  auto config = a.value("config");
  if (!config) return call.answer(err(config.error())), true;
  if (!config->is_object()) return call.answer(err(a.refusal("config", "expected an object {ports, response}"))), true;
  std::vector<std::uint16_t> ports;
  if (auto it = config->find("ports"); it != config->end() && !it->is_null()) {
    if (!it->is_array()) return call.answer(err(a.refusal("config", "ports must be a list of port numbers"))), true;
    for (const auto& p : *it) {
      if (!p.is_number_integer() || p.get<std::int64_t>() < 0 || p.get<std::int64_t>() > 65535)
        return call.answer(err(a.refusal("config", "ports must be integers from 0 to 65535"))), true;
      ports.push_back(static_cast<std::uint16_t>(p.get<std::int64_t>()));
    }
  }
  std::string response;
  if (auto it = config->find("response"); it != config->end() && !it->is_null()) {
    if (!it->is_string()) return call.answer(err(a.refusal("config", "response must be a text"))), true;
    response = it->get<std::string>();
  }
  auto port = listener_.start(ports, std::move(response));
  call.answer(port ? Result<Json>(Json(*port)) : Result<Json>(err(port.error())));
  return true;
}

}  // namespace tarnwell_lib::host
