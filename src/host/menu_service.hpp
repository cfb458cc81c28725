// The app menu for the pages: the main window's title bar opens a menu built from the same table
// the desktop's menu is built from, and its choices take the same road.
//   plugin:menu|items {}        -> [{title, items: [{id, text, shortcut?} | {separator: true}]}]
//   plugin:menu|activate {id}   -> null once the item's action ran; an id that is no item of the
//                                  app menu is refused
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/services.hpp"
#include "menu.hpp"

namespace tarnwell_lib::host {

// The table as the pages read it.
Json app_menu_json(const std::vector<menu::Submenu>& menu);

class MenuService final : public PlatformService {
 public:
  using Activate = std::function<Result<void>(const std::string& id)>;
  MenuService(std::vector<menu::Submenu> menu, Activate activate) : menu_(std::move(menu)), activate_(std::move(activate)) {}
  std::string service() const override { return "menu"; }
  bool handle(ServiceCall& call) override;

 private:
  std::vector<menu::Submenu> menu_;
  Activate activate_;
};

}  // namespace tarnwell_lib::host
