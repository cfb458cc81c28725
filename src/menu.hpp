// The one handler every menu event passes through: items of the app menu and of the tray menu the
// pages create. An item's id becomes an action on the `main` window or an event the pages handle.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell_lib::menu {

inline constexpr const char* kTarget = "tarnwell_lib::menu";

// What the handler does to the application. The shell implements it on GTK; tests record calls.
// Failures of these operations are the implementation's to drop: the handler never fails.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Ends the application with this exit code (no window needed).
  virtual void exit(int code) = 0;
  virtual bool has_main() const = 0;
  // Emits `event` with a null payload to every window and native listener.
  virtual void emit(const std::string& event) = 0;
  // Runs a script in the `main` window's page.
  virtual void eval_in_main(const std::string& script) = 0;
  virtual void minimize_main() = 0;
  // Shows `main`, then gives it the focus.
  virtual void show_and_focus_main() = 0;
  // Hides `main` without closing it.
  virtual void hide_main() = 0;
};

// Ids are compared exactly (case-sensitive). Every id but "exit" needs a `main` window and is
// skipped silently without one; an unknown id is only logged at Info.
void handle_menu_event(MenuHost& host, std::string_view id);

}  // namespace tarnwell_lib::menu
