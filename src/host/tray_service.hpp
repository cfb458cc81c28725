// The tray icon the pages create: plugin:tray|new, get_by_id and remove_by_id. One icon per id per
// process. A chosen item goes by its id to the menu handler and, as "tray://menu"
// {trayId, itemId}, to the window whose pages created the icon. The icon itself is drawn by a
// backend (the shell's status-notifier icon; tests record).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/services.hpp"
#include "result.hpp"

namespace tarnwell_lib::host {

inline constexpr const char* kTrayMenuEvent = "tray://menu";

struct TrayItem {
  std::string id;
  std::string text;
  bool separator = false;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  bool use_default_icon = false;
  std::vector<TrayItem> items;
};

// A shown icon; destroying it removes it from the desktop.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Shows an icon; `chosen` is called on the main thread with the id of each item the user picks.
  // Error: why no icon can be shown (for instance no tray host on this desktop).
  virtual Result<std::unique_ptr<TrayIcon>> create(const TraySpec& spec, std::function<void(const std::string& item_id)> chosen) = 0;
};

// Reads {id, tooltip?, useDefaultIcon?, menu?} of plugin:tray|new. Items: {id, text} or
// {id, separator: true}; ids and texts are texts without NUL; at most 64 items.
Result<TraySpec> read_tray_spec(const ServiceCall& call);

class TrayService final : public PlatformService {
 public:
  using MenuHandler = std::function<void(const std::string& item_id)>;
  using EmitTo = std::function<void(const std::string& label, const std::string& event, const Json& payload)>;
  TrayService(TrayBackend& backend, MenuHandler menu, EmitTo emit_to)
      : backend_(backend), menu_(std::move(menu)), emit_to_(std::move(emit_to)) {}
  std::string service() const override { return "tray"; }
  bool handle(ServiceCall& call) override;

 private:
  void chosen(const std::string& tray_id, const std::string& window, const std::string& item_id);
  TrayBackend& backend_;
  MenuHandler menu_;
  EmitTo emit_to_;
  // Only touched on the main thread (page calls and menu activations arrive there).
  std::map<std::string, std::unique_ptr<TrayIcon>> icons_;
};

}  // namespace tarnwell_lib::host
