#include "host/tray_service.hpp"

#include "log.hpp"

namespace tarnwell_lib::host {

namespace {

constexpr const char* kTarget = "tarnwell_lib::host::tray";
constexpr std::size_t kMaxItems = 64;
constexpr std::size_t kMaxText = 1024;

Result<std::string> text_field(const Json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return err(std::string("missing ") + key);
    return std::string();
  }
  if (!it->is_string()) return err(std::string(key) + " must be a text");
  std::string value = it->get<std::string>();
  if (value.find('\0') != std::string::npos) return err(std::string(key) + " cannot hold NUL");
  if (value.size() > kMaxText) return err(std::string(key) + " is longer than 1024 bytes");
  return value;
}

}  // namespace

Result<TraySpec> read_tray_spec(const ServiceCall& call) {
  Args a(call);
  TraySpec spec;
  auto id = a.string("id");
  if (!id) return err(id.error());
  if (id->empty() || id->find('\0') != std::string::npos || id->size() > kMaxText)
    return err(a.refusal("id", "expected a non-empty text without NUL"));
  spec.id = *id;
  auto tooltip = a.optional_string("tooltip");
  if (!tooltip) return err(tooltip.error());
  spec.tooltip = tooltip->value_or("");
  if (call.args.contains("useDefaultIcon") && !call.args["useDefaultIcon"].is_null()) {
    auto use = a.boolean("useDefaultIcon");
    if (!use) return err(use.error());
    spec.use_default_icon = *use;
  }
  if (call.args.contains("menu") && !call.args["menu"].is_null()) {
    const Json& menu = call.args["menu"];
    if (!menu.is_array()) return err(a.refusal("menu", "expected a list of items"));
    if (menu.size() > kMaxItems) return err(a.refusal("menu", "more than 64 items"));
    for (const auto& entry : menu) {
      if (!entry.is_object()) return err(a.refusal("menu", "each item must be an object {id, text} or {id, separator: true}"));
      TrayItem item;
      auto item_id = text_field(entry, "id", true);
      if (!item_id) return err(a.refusal("menu", item_id.error()));
      item.id = *item_id;
      if (auto sep = entry.find("separator"); sep != entry.end() && !sep->is_null()) {
        if (!sep->is_boolean()) return err(a.refusal("menu", "separator must be a boolean"));
        item.separator = sep->get<bool>();
      }
      auto text = text_field(entry, "text", !item.separator);
      if (!text) return err(a.refusal("menu", text.error()));
      item.text = *text;
      spec.items.push_back(std::move(item));
    }
  }
  return spec;
}

bool TrayService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  Args a(call);
  if (op == "get_by_id" || op == "remove_by_id") {
    auto id = a.string("id");
    if (!id) return call.answer(err(id.error())), true;
    auto it = icons_.find(*id);
    if (op == "get_by_id") return call.answer(Json(it != icons_.end())), true;
    if (it != icons_.end()) icons_.erase(it);
    return call.answer(Json(nullptr)), true;
  }
  if (op != "new") return false;
  auto spec = read_tray_spec(call);
  if (!spec) return call.answer(err(spec.error())), true;
  if (icons_.count(spec->id)) return call.answer(err("a tray icon with the id " + spec->id + " already exists")), true;
  auto icon = backend_.create(*spec, [this, tray_id = spec->id, window = call.window](const std::string& item_id) {
    chosen(tray_id, window, item_id);
  });
  if (!icon) {
    log::warn(kTarget, "no tray icon: " + icon.error());
    return call.answer(err(icon.error())), true;
  }
  icons_[spec->id] = std::move(*icon);
  return call.answer(Json(nullptr)), true;
}

void TrayService::chosen(const std::string& tray_id, const std::string& window, const std::string& item_id) {
  // The creating window's pages hear of it first (they run their own action for logout and
  // exit); the menu handler may end the process.
  Json payload = Json::object();
  payload["trayId"] = tray_id;
  payload["itemId"] = item_id;
  emit_to_(window, kTrayMenuEvent, payload);
  menu_(item_id);
}

}  // namespace tarnwell_lib::host
