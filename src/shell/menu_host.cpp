// The GTK side of the menu handler: what a chosen menu or tray item does to the `main` window.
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

struct Shortcut {
  guint key;
  GdkModifierType mods;
  const char* id;  // menu id, or nullptr for the standard Quit
};

// Linux has no global menu bar: `main` gets the app menu's keyboard shortcuts (the platform's
// Quit, Reload, Minimize); About, Check for Updates and Clear Cache are in the tray menu.
constexpr Shortcut kShortcuts[] = {
    {GDK_KEY_q, GDK_CONTROL_MASK, nullptr},
    {GDK_KEY_r, GDK_CONTROL_MASK, "reload"},
    {GDK_KEY_F5, GdkModifierType(0), "reload"},
    {GDK_KEY_m, GDK_CONTROL_MASK, "minimize"},
};

struct ShortcutData {
  Shell* shell;
  menu::MenuHost* host;
  const char* id;
};

gboolean on_shortcut(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) {
  auto* d = static_cast<ShortcutData*>(p);
  if (d->id) menu::handle_menu_event(*d->host, d->id);
  else d->shell->quit(0);
  return TRUE;
}

}  // namespace

Result<void> install_app_menu(Shell& shell, menu::MenuHost& host) {
  Window* main = shell.find("main");
  if (!main) return ok();  // nothing to attach the shortcuts to
  GtkAccelGroup* group = gtk_accel_group_new();
  for (const auto& s : kShortcuts) {
    auto* data = new ShortcutData{&shell, &host, s.id};
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_shortcut), data, [](gpointer p, GClosure*) { delete static_cast<ShortcutData*>(p); });
    gtk_accel_group_connect(group, s.key, s.mods, GtkAccelFlags(0), closure);
  }
  gtk_window_add_accel_group(GTK_WINDOW(main->toplevel), group);
  g_object_unref(group);
  return ok();
}

std::unique_ptr<menu::MenuHost> make_menu_host(Shell& shell) { return std::make_unique<ShellMenuHost>(shell); }

}  // namespace tarnwell_lib::shell
