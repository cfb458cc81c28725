// The one handler every menu event passes through: items of the app menu and of the tray menu the
// pages create. An item's id becomes an action on the `main` window or an event the pages handle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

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

// ---- the app menu: one table that the desktop's menu and the title bar's menu are built from ----

struct MenuItem {
  enum class Kind { Text, Separator, Quit };
  Kind kind = Kind::Text;
  std::string id;        // what activation names; the standard Quit item is "quit"
  std::string text;
  std::string accel;     // GTK accelerator ("<Primary>q"); own items have none
  std::string shortcut;  // the same shortcut as people read it ("Ctrl+Q")
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

inline constexpr const char* kQuitId = "quit";

// "TarnwellApp" (About, a separator, the standard Quit), "View" (Reload), "Window" (Minimize),
// "Help" (Check for Updates, Clear Cache). `app_name` completes the Quit item's text.
std::vector<Submenu> app_menu(std::string_view app_name);

// Chooses an item of the app menu: the standard Quit ends the application with exit code 0, every
// other item goes to handle_menu_event. Error: `id` names no item of the app menu (so the pages
// cannot reach the tray's "exit" or "logout" this way).
Result<void> activate_app_menu_item(MenuHost& host, std::string_view id);

}  // namespace tarnwell_lib::menu
