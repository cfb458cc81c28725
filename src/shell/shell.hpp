// The desktop shell on GTK 3 + WebKitGTK 4.1: one web context, one window per label, the page and
// asset schemes, the page-side bridge and the platform services that need the GUI.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "events.hpp"
#include "host/manifest.hpp"
#include "host/page_recovery.hpp"
#include "host/positioner_service.hpp"
#include "host/services.hpp"
#include "host/tray_service.hpp"
#include "host/web_files.hpp"
#include "menu.hpp"

namespace tarnwell_lib::shell {

inline constexpr const char* kTarget = "tarnwell_lib::shell";
inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kMessageHandler = "tarnwell";

struct Options {
  bool automation = false;  // driven by WebKitWebDriver
  std::vector<std::string> argv;
};

// Folders the shell needs.
struct Folders {
  std::filesystem::path app_data;
  std::filesystem::path app_local_data;
  std::filesystem::path resources;
  std::filesystem::path pages;         // the built pages (web/dist)
  std::filesystem::path webview_data;  // WebKit's website data (local storage, caches)
  std::filesystem::path webview_cache;
};
Folders resolve_folders();

// Runs work on the GTK main thread: at once when called there, else queued.
void on_main(std::function<void()> fn);
// Always queued, never inline.
void post_main(std::function<void()> fn);
bool on_main_thread();

class Shell;

struct Window {
  std::string label;
  GtkWidget* toplevel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  Shell* shell = nullptr;
  bool resizable = true;
  std::string url;  // the manifest path the window shows first
  host::ReloadPacer reloads;  // after its web process died
  guint pending_reload = 0;   // the timeout source of a paced reload (0: none)
};

class Shell final : public WindowSink {
 public:
  using Dispatcher = std::function<bool(Call)>;

  Shell(Options options, host::Manifest manifest, Folders folders);
  ~Shell() override;

  // Web context, schemes, services. False (with a message on stderr) when it cannot be built.
  bool build(EventBus& bus, Dispatcher dispatcher);
  // Creates the manifest's windows (once). Error: the window error.
  Result<void> create_start_windows();
  Result<void> create_window(const host::WindowConfig& config);
  Window* find(const std::string& label);
  void close_window(const std::string& label);
  // What the pages' openMainWindow does, for a launch of the program while it runs: shows `main`
  // and gives it the focus (made again from the manifest when it was closed) and hides `mini`.
  // Before the start windows exist, and while the `updater` window is still open (checking for a
  // release or downloading one), it does nothing: the start road shows `main` itself.
  void open_main_window();
  // Ends the event loop with `code` after the current turn.
  void quit(int code);
  int exit_code() const { return exit_code_.load(); }
  bool start_windows_created() const { return start_windows_created_; }

  // WindowSink
  std::vector<std::string> labels() const override;
  Result<void> deliver(const std::string& label, const std::string& event, const Json& payload) override;

  const host::Manifest& manifest() const { return manifest_; }
  const Options& options() const { return options_; }
  const Folders& folders() const { return folders_; }
  WebKitWebContext* context() const { return context_; }
  host::ServiceRouter& router() { return *router_; }
  EventBus& bus() { return *bus_; }
  // The application the desktop's menu belongs to: every window, open or created later, joins it.
  void set_application(GtkApplication* application);
  // Called on the main thread when a window's page goes away (a new document loads, or the window
  // closes), so services can drop what that page held.
  void on_page_gone(std::function<void(const std::string& label)> fn) { page_gone_ = std::move(fn); }

  // Page scheme and asset scheme (schemes.cpp).
  void serve_page(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  // A message of the page bridge (page_bridge.cpp).
  void handle_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  // `own_process`: the view starts a web process of its own instead of joining `main`'s.
  Result<void> create_window(const host::WindowConfig& config, bool own_process);
  void hand_media_scope_to_web_processes();
  void on_window_destroyed(const std::string& label);
  // The content-blocker rules are compiled (or failed to): windows get them and start loading.
  void on_filters_ready(WebKitUserContentFilter* filter);
  void start_loading(Window& window);
  // The window's web process died: the page is loaded again at its route (paced).
  void on_web_process_gone(Window& window, WebKitWebProcessTerminationReason reason);
  void reload_page(Window& window);
  void on_automation_started(WebKitAutomationSession* session);
  WebKitWebView* automation_view();

  Options options_;
  host::Manifest manifest_;
  Folders folders_;
  std::unique_ptr<host::AssetScope> assets_;
  std::unique_ptr<host::ServiceRouter> router_;
  EventBus* bus_ = nullptr;
  Dispatcher dispatcher_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitUserContentFilterStore* filter_store_ = nullptr;
  WebKitUserContentFilter* telemetry_filter_ = nullptr;
  // Pages load only once the content-blocker rules are settled, so no page ever runs without them.
  bool filters_settled_ = false;
  std::vector<std::string> pending_loads_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  mutable std::mutex labels_mu_;
  std::set<std::string> label_set_;
  bool start_windows_created_ = false;
  GtkApplication* application_ = nullptr;
  std::function<void(const std::string&)> page_gone_;
  std::atomic<int> exit_code_{0};
  bool quitting_ = false;

  friend struct ShellAccess;
};

// The window, webview and process services (gtk_services.cpp).
std::shared_ptr<host::PlatformService> make_window_service(Shell& shell);
std::shared_ptr<host::PlatformService> make_webview_service(Shell& shell);
// `request_restart` checks that the program can be started again and asks for it after the loop.
std::shared_ptr<host::PlatformService> make_process_service(Shell& shell, std::function<Result<void>()> request_restart);

// What menu and tray items do to the `main` window (menu_host.cpp).
std::unique_ptr<menu::MenuHost> make_menu_host(Shell& shell);
// Builds the app menu and installs it as the application's menu (a GtkApplication menu bar on the
// session bus, which desktops with a global menu show) with the standard Quit shortcut (Ctrl+Q)
// in every window. Its items go to menu::activate_app_menu_item. Error: the menu kit's.
Result<void> setup_menu(Shell& shell, menu::MenuHost& host);

// Window positioning for the positioner service (gtk_services.cpp).
std::unique_ptr<host::WindowPlacer> make_window_placer(Shell& shell);

// The tray icon backend (tray.cpp): ayatana-appindicator, refused without a tray host.
std::unique_ptr<host::TrayBackend> make_tray_backend();

// The page-side bridge script for one window (page_bridge.cpp), with the link handlers of the
// services the window is granted: the URL opener's, then the shell's open.
std::string bridge_script(const std::string& label, const host::PermissionTable& permissions);

// SIGTERM, SIGINT and SIGHUP, while it lives, call `quit` (once) on the main loop instead of ending
// the process at once; received() is the first of them that came (0: none). Destroying it gives
// the signals their default action back (exit_signals.cpp).
class ExitSignals {
 public:
  explicit ExitSignals(std::function<void()> quit);
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;
  int received() const { return received_; }
  void take(int sig);

 private:
  std::function<void()> quit_;
  std::vector<unsigned> sources_;
  int received_ = 0;
};
// Ends the process by `sig` with its default action (after output is flushed).
[[noreturn]] void end_by_signal(int sig);

// The program: builds and runs the application; returns the process exit code, or ends the
// process by the signal that asked it to end once everything is written.
int run(int argc, char** argv);

// Sets up the environment the web processes need to play app:// and asset:// media (the media
// source's folder and WebKit's allowed protocols). Called first thing in run, before any thread.
void prepare_media_environment();

// Without a GPU, asks WebKit (which reads its environment once per process) to paint the pages on
// the CPU rather than through emulated OpenGL (host/rendering.hpp). Called with
// prepare_media_environment.
void prepare_rendering_environment();

}  // namespace tarnwell_lib::shell
