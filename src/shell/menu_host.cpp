// The GTK side of the menus: what a chosen menu or tray item does to the `main` window, and the
// app menu as the desktop sees it.
#include "log.hpp"
#include "menu.hpp"
#include "shell/shell.hpp"

namespace tarnwell_lib::shell {

namespace {

class ShellMenuHost final : public menu::MenuHost {
 public:
  explicit ShellMenuHost(Shell& shell) : shell_(shell) {}
  void exit(int code) override { shell_.quit(code); }
  bool has_main() const override { return shell_.find("main") != nullptr; }
  void emit(const std::string& event) override { (void)shell_.bus().emit(event, Json(nullptr)); }
  void eval_in_main(const std::string& script) override {
    if (Window* w = main()) webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void minimize_main() override {
    if (Window* w = main()) gtk_window_iconify(GTK_WINDOW(w->toplevel));
  }
  void show_and_focus_main() override {
    if (Window* w = main()) {
      gtk_widget_show(w->toplevel);
      gtk_window_present(GTK_WINDOW(w->toplevel));
    }
  }
  void hide_main() override {
    if (Window* w = main()) gtk_widget_hide(w->toplevel);
  }

 private:
  Window* main() const { return shell_.find("main"); }
  Shell& shell_;
};

constexpr const char* kItemAction = "menu-item";  // "app.menu-item" with the item's id as target

void on_item_activated(GSimpleAction*, GVariant* target, gpointer host) {
  const char* id = target ? g_variant_get_string(target, nullptr) : "";
  auto done = menu::activate_app_menu_item(*static_cast<menu::MenuHost*>(host), id);
  if (!done) log::warn(menu::kTarget, done.error());
}

// One submenu: its items, with a separator where the table has one (GMenu separates sections).
GMenu* build_submenu(GtkApplication* app, const menu::Submenu& submenu) {
  GMenu* sub = g_menu_new();
  GMenu* section = g_menu_new();
  for (const auto& item : submenu.items) {
    if (item.kind == menu::MenuItem::Kind::Separator) {
      g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
      continue;
    }
    GMenuItem* entry = g_menu_item_new(item.text.c_str(), nullptr);
    const std::string action = std::string("app.") + kItemAction;
    g_menu_item_set_action_and_target_value(entry, action.c_str(), g_variant_new_string(item.id.c_str()));
    if (!item.accel.empty()) {
      g_menu_item_set_attribute(entry, "accel", "s", item.accel.c_str());
      const std::string detailed = action + "::" + item.id;
      const char* accels[] = {item.accel.c_str(), nullptr};
      gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
    }
    g_menu_append_item(section, entry);
    g_object_unref(entry);
  }
  g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
  return sub;
}

}  // namespace

Result<void> setup_menu(Shell& shell, menu::MenuHost& host) {
  const host::Identity& identity = shell.manifest().identity;
  // Single instance is ours (lock file and socket), so the application object never claims the
  // bus name: it only carries the menu and its actions on the session bus.
  GtkApplication* app = gtk_application_new(identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  if (!app) return err("the app menu cannot be built: invalid application id " + identity.identifier);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    std::string text = std::string("the app menu cannot be installed: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(app);
    return err(text);
  }
  GSimpleAction* action = g_simple_action_new(kItemAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(on_item_activated), &host);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);

  GMenu* bar = g_menu_new();
  for (const auto& submenu : menu::app_menu(identity.product_name)) {
    GMenu* sub = build_submenu(app, submenu);
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_object_unref(bar);
  shell.set_application(app);
  g_object_unref(app);
  return ok();
}

std::unique_ptr<menu::MenuHost> make_menu_host(Shell& shell) { return std::make_unique<ShellMenuHost>(shell); }

}  // namespace tarnwell_lib::shell
