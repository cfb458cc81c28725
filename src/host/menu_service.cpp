#include "host/menu_service.hpp"

namespace tarnwell_lib::host {

Json app_menu_json(const std::vector<menu::Submenu>& menu) {
  Json out = Json::array();
  for (const auto& submenu : menu) {
    Json items = Json::array();
    for (const auto& item : submenu.items) {
      Json j = Json::object();
      if (item.kind == menu::MenuItem::Kind::Separator) {
        j["separator"] = true;
      } else {
        j["id"] = item.id;
        j["text"] = item.text;
        if (!item.shortcut.empty()) j["shortcut"] = item.shortcut;
      }
      items.push_back(std::move(j));
    }
    Json s = Json::object();
    s["title"] = submenu.title;
    s["items"] = std::move(items);
    out.push_back(std::move(s));
  }
  return out;
}

bool MenuService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  if (op == "items") return call.answer(app_menu_json(menu_)), true;
  if (op != "activate") return false;
  Args a(call);
  auto id = a.string("id");
  if (!id) return call.answer(err(id.error())), true;
  auto done = activate_(*id);
  call.answer(done ? Result<Json>(Json(nullptr)) : Result<Json>(err(done.error())));
  return true;
}

}  // namespace tarnwell_lib::host
