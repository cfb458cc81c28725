// The tray icon on Linux: a StatusNotifierItem through ayatana-appindicator. Desktops without a
// status-notifier host (no session bus, or nobody owning org.kde.StatusNotifierWatcher) show no
// icon: creating one is then refused with a reason instead of leaving an invisible icon behind.
#include <libayatana-appindicator/app-indicator.h>

#include "host/tray_service.hpp"
#include "log.hpp"
#include "shell/shell.hpp"

namespace tarnwell_lib::shell {

namespace {

Result<void> tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err("no tray icon can be shown: no session bus (" + why + ")");
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err("no tray icon can be shown: " + why);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return err("no tray icon can be shown: this desktop runs no status-notifier host");
  return ok();
}

class IndicatorIcon final : public host::TrayIcon {
 public:
  IndicatorIcon(const host::TraySpec& spec, std::function<void(const std::string&)> chosen) : chosen_(std::move(chosen)) {
    const char* icon = "application-x-executable";
    if (spec.use_default_icon && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "tarnwell")) icon = "tarnwell";
    indicator_ = app_indicator_new(spec.id.c_str(), icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : spec.items) {
      GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator) {
        auto* data = new Activation{this, item.id};
        g_signal_connect_data(widget, "activate", G_CALLBACK(&IndicatorIcon::on_activate), data,
                              [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorIcon() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

 private:
  struct Activation {
    IndicatorIcon* icon;
    std::string item_id;
  };
  static void on_activate(GtkMenuItem*, gpointer p) {
    auto* a = static_cast<Activation*>(p);
    // Run after the menu has closed, so an item that ends the process or removes the icon does not
    // pull the menu away from under GTK.
    auto chosen = a->icon->chosen_;
    std::string id = a->item_id;
    post_main([chosen, id] { chosen(id); });
  }
  std::function<void(const std::string&)> chosen_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

class IndicatorBackend final : public host::TrayBackend {
 public:
  Result<std::unique_ptr<host::TrayIcon>> create(const host::TraySpec& spec,
                                                 std::function<void(const std::string&)> chosen) override {
    if (auto present = tray_host_present(); !present) return err(present.error());
    return std::unique_ptr<host::TrayIcon>(std::make_unique<IndicatorIcon>(spec, std::move(chosen)));
  }
};

}  // namespace

std::unique_ptr<host::TrayBackend> make_tray_backend() { return std::make_unique<IndicatorBackend>(); }

}  // namespace tarnwell_lib::shell
