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

}  // namespace

std::unique_ptr<menu::MenuHost> make_menu_host(Shell& shell) { return std::make_unique<ShellMenuHost>(shell); }

}  // namespace tarnwell_lib::shell
