#include "menu.hpp"

#include "log.hpp"

namespace tarnwell_lib::menu {

namespace {

enum class Action { Unknown, Exit, Emit, Reload, Minimize, ShowApp, Close };

struct Entry {
  std::string_view id;
  Action action;
  const char* event;  // for Action::Emit
};

constexpr Entry kEntries[] = {
    {"exit", Action::Exit, nullptr},
    {"about", Action::Emit, "menu-about"},
    {"reload", Action::Reload, nullptr},
    {"minimize", Action::Minimize, nullptr},
    {"show_app", Action::ShowApp, nullptr},
    {"close", Action::Close, nullptr},
    {"maximize", Action::Emit, "menu-maximize"},
    {"fullscreen", Action::Emit, "menu-maximize"},
    {"clear_cache", Action::Emit, "menu-clear-cache"},
    {"clear-cache", Action::Emit, "menu-clear-cache"},
    {"check_updates", Action::Emit, "menu-check-updates"},
    {"check-updates", Action::Emit, "menu-check-updates"},
    {"logout", Action::Emit, "menu-logout"},
};

const Entry* find(std::string_view id) {
  for (const auto& e : kEntries)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

void handle_menu_event(MenuHost& host, std::string_view id) {
  const Entry* entry = find(id);
  if (entry && entry->action == Action::Exit) {
    host.exit(0);
    return;
  }
  // Every other event, the unknown ones included, needs the main window first.
  if (!host.has_main()) return;
  if (!entry) {
    log::info(kTarget, "Unhandled menu event: " + std::string(id));
    return;
  }
  switch (entry->action) {
    case Action::Emit: host.emit(entry->event); break;
    case Action::Reload: host.eval_in_main("window.location.reload()"); break;
    case Action::Minimize: host.minimize_main(); break;
    case Action::ShowApp: host.show_and_focus_main(); break;
    case Action::Close: host.hide_main(); break;
    case Action::Exit:
    case Action::Unknown: break;
  }
}

std::vector<Submenu> app_menu(std::string_view app_name) {
  using Kind = MenuItem::Kind;
  return {
      {"TarnwellApp",
       {{Kind::Text, "about", "About Tarnwell", "", ""},
        {Kind::Separator, "", "", "", ""},
        {Kind::Quit, kQuitId, "Quit " + std::string(app_name), "<Primary>q", "Ctrl+Q"}}},
      {"View", {{Kind::Text, "reload", "Reload", "", ""}}},
      {"Window", {{Kind::Text, "minimize", "Minimize", "", ""}}},
      {"Help", {{Kind::Text, "check_updates", "Check for Updates", "", ""}, {Kind::Text, "clear_cache", "Clear Cache", "", ""}}},
  };
}

Result<void> activate_app_menu_item(MenuHost& host, std::string_view id) {
  for (const auto& submenu : app_menu(""))
    for (const auto& item : submenu.items) {
      if (item.kind == MenuItem::Kind::Separator || item.id != id) continue;
      if (item.kind == MenuItem::Kind::Quit) host.exit(0);
      else handle_menu_event(host, id);
      return ok();
    }
  return err("no item `" + std::string(id) + "` in the app menu");
}

}  // namespace tarnwell_lib::menu
