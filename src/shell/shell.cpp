#include "shell/shell.hpp"

#include <glib/gstdio.h>

#include <chrono>
#include <thread>

#include "host/csp.hpp"
#include "host/media_uri.hpp"
#include "host/media_policy.hpp"
#include "host/rendering.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace tarnwell_lib::shell {

namespace {

std::thread::id g_main_thread = std::this_thread::get_id();

gboolean run_task(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("main-thread task failed: ") + e.what());
  } catch (...) {
    log::error(kTarget, "main-thread task failed");
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(fn)), delete_task);
}

void on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  post_main(std::move(fn));
}

// Private entry points for the C callbacks below.
struct ShellAccess {
  static void destroyed(Shell* shell, const std::string& label) { shell->on_window_destroyed(label); }
  static void automation_started(Shell* shell, WebKitAutomationSession* session) { shell->on_automation_started(session); }
  static WebKitWebView* automation_view(Shell* shell) { return shell->automation_view(); }
  static void filters_ready(Shell* shell, WebKitUserContentFilter* filter) { shell->on_filters_ready(filter); }
  static void page_gone(Shell* shell, const std::string& label) {
    if (shell->page_gone_) shell->page_gone_(label);
  }
  static void web_process_gone(Window& w, WebKitWebProcessTerminationReason reason) { w.shell->on_web_process_gone(w, reason); }
  static void reload_page(Window& w) { w.shell->reload_page(w); }
};

namespace {

void on_page_scheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<Shell*>(self)->serve_page(request); }
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<Shell*>(self)->serve_asset(request); }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->handle_page_message(*w, value, reply);
  return TRUE;
}

// Navigation stays inside the application's own pages; new windows come only from the window service.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (!uri || !(g_str_has_prefix(uri, "app://") || g_str_equal(uri, "about:blank"))) {
      log::warn(kTarget, "window " + w->label + " was kept from leaving the application for " + (uri ? uri : "(none)"));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->close_window(w->label);
}

void on_toplevel_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  ShellAccess::destroyed(w->shell, w->label);
}

// A new document replaces the page: what the old one held natively goes with it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) ShellAccess::page_gone(w->shell, w->label);
}

// The page's web process died (a crash, or killed): without a new load the window keeps its last
// picture and takes no input.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  ShellAccess::web_process_gone(*static_cast<Window*>(data), reason);
}

gboolean on_paced_reload(gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->pending_reload = 0;
  ShellAccess::reload_page(*w);
  return G_SOURCE_REMOVE;
}

// The page's own address (its route), else the window's first page.
std::string reload_target(const Window& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  return host::page_to_reload(uri ? uri : "", kPageOrigin, w.url);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "was ended for using too much memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

void on_automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  ShellAccess::automation_started(static_cast<Shell*>(self), session);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return ShellAccess::automation_view(static_cast<Shell*>(self));
}

const char* permission_kind_name(host::PermissionKind kind) {
  switch (kind) {
    case host::PermissionKind::Camera: return "camera";
    case host::PermissionKind::CameraAndMicrophone: return "camera and microphone";
    case host::PermissionKind::Microphone: return "microphone";
    case host::PermissionKind::Display: return "screen capture";
    case host::PermissionKind::DeviceInfo: return "media device list";
    case host::PermissionKind::Other: break;
  }
  return "other";
}

// The web view asks before a page may use the camera or see the device list: granted to the
// application's own pages for the camera alone, refused for everything else. Answered here and
// at once, so a page's request never waits on a prompt.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  host::PermissionKind kind = host::PermissionKind::Other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    if (webkit_user_media_permission_is_for_display_device(media)) kind = host::PermissionKind::Display;
    else if (video && audio) kind = host::PermissionKind::CameraAndMicrophone;
    else if (video) kind = host::PermissionKind::Camera;
    else if (audio) kind = host::PermissionKind::Microphone;
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    kind = host::PermissionKind::DeviceInfo;
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (host::grant_permission(uri ? uri : "", kind)) {
    webkit_permission_request_allow(request);
    if (kind == host::PermissionKind::Camera) log::info(kTarget, "camera access granted to window " + w->label);
  } else {
    webkit_permission_request_deny(request);
    log::warn(kTarget, std::string(permission_kind_name(kind)) + " access refused to window " + w->label);
  }
  return TRUE;
}

void on_filter_saved(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (!filter) {
    log::error(kTarget, std::string("the content-blocker rules could not be compiled: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
  ShellAccess::filters_ready(static_cast<Shell*>(self), filter);
}

}  // namespace

Shell::Shell(Options options, host::Manifest manifest, Folders folders)
    : options_(std::move(options)), manifest_(std::move(manifest)), folders_(std::move(folders)) {}

Shell::~Shell() {
  for (auto& [label, w] : windows_) {
    if (w->pending_reload != 0) g_source_remove(w->pending_reload);
    g_signal_handlers_disconnect_by_data(w->toplevel, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_object_unref(w->content);
  }
  if (telemetry_filter_) webkit_user_content_filter_unref(telemetry_filter_);
  if (filter_store_) g_object_unref(filter_store_);
  if (context_) g_object_unref(context_);
  if (data_manager_) g_object_unref(data_manager_);
  if (application_) g_object_unref(application_);
}

void Shell::set_application(GtkApplication* application) {
  if (application_) g_object_unref(application_);
  application_ = GTK_APPLICATION(g_object_ref(application));
  for (auto& [label, w] : windows_) gtk_window_set_application(GTK_WINDOW(w->toplevel), application_);
}

// WebKitGTK's media player gives the addresses of <audio> and <video> elements of custom schemes
// straight to GStreamer, bypassing the scheme handlers. The web processes inherit our environment
// and load our media source from gstreamer-1.0/ beside the executable; it serves exactly what the
// page and asset schemes would, from the scope handed over in TARNWELL_MEDIA_SCOPE.
//
// The variables are created here, before any thread runs; later the scope is only overwritten
// (an existing entry's value is replaced in place, so threads reading the environment meanwhile
// never see the variable table move).
namespace {

// `list` with `item` put first (once), the list's items separated by `sep`.
std::string with_first(const std::string& item, const char* list, char sep) {
  std::string out = item;
  std::string_view rest = list ? list : "";
  while (!rest.empty()) {
    const auto end = rest.find(sep);
    const std::string_view piece = rest.substr(0, end);
    if (!piece.empty() && piece != item) out += sep + std::string(piece);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return out;
}

}  // namespace

void prepare_media_environment() {
  g_setenv(host::kMediaScopeVariable, "", TRUE);
  auto exe = paths::executable_dir();
  if (!exe) {
    log::warn(kTarget, "no media of the app's own schemes: " + exe.error());
    return;
  }
  // A relaunch inherits these: each entry stays in once.
  g_setenv("GST_PLUGIN_PATH", with_first((*exe / "gstreamer-1.0").string(), g_getenv("GST_PLUGIN_PATH"), ':').c_str(), TRUE);
  // WebKit's player refuses schemes it does not know before GStreamer sees them.
  const std::string allowed = with_first(kAssetScheme, g_getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS"), ',');
  g_setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", with_first(kPageScheme, allowed.c_str(), ',').c_str(), TRUE);
}

void prepare_rendering_environment() {
  // The user's own choice stays.
  if (g_getenv(host::kCpuPaintingVariable) != nullptr || host::has_gpu_render_node()) return;
  g_setenv(host::kCpuPaintingVariable, "1", TRUE);
  log::info(kTarget, "no GPU render node: the pages are painted on the CPU");
}

void Shell::hand_media_scope_to_web_processes() {
  host::MediaScope media;
  media.pages = folders_.pages;
  if (manifest_.asset_protocol_enabled) media.asset_roots = assets_->roots();
  media.denied_names = manifest_.asset_scope_deny;
  g_setenv(host::kMediaScopeVariable, host::media_scope_text(media).c_str(), TRUE);
}

bool Shell::build(EventBus& bus, Dispatcher dispatcher) {
  bus_ = &bus;
  dispatcher_ = std::move(dispatcher);

  std::vector<std::filesystem::path> roots;
  for (const auto& a : manifest_.asset_scope_allow) {
    if (a == "$APPDATA") roots.push_back(folders_.app_data);
    else if (a == "$APPLOCALDATA") roots.push_back(folders_.app_local_data);
    else if (a == "$RESOURCE") roots.push_back(folders_.resources);
  }
  assets_ = std::make_unique<host::AssetScope>(std::move(roots), manifest_.asset_scope_deny);
  hand_media_scope_to_web_processes();
  router_ = std::make_unique<host::ServiceRouter>(host::PermissionTable(manifest_));

  for (const auto& dir : {folders_.webview_data, folders_.webview_cache}) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      std::fprintf(stderr, "Failed to build the application: cannot create %s\n", dir.c_str());
      return false;
    }
  }
  data_manager_ = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                           folders_.webview_data.c_str(), "base-cache-directory",
                                                           folders_.webview_cache.c_str(), nullptr));
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager_, nullptr));
  webkit_web_context_register_uri_scheme(context_, kPageScheme, on_page_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, kAssetScheme, on_asset_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const char* scheme : {kPageScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started_cb), this);
  }

  // Requests the pages must never make (the face detector runtime's usage log) are blocked by
  // the web view itself. The rules are compiled once into the website-data folder.
  const std::filesystem::path filters = folders_.webview_data / "content-filters";
  filter_store_ = webkit_user_content_filter_store_new(filters.c_str());
  const std::string rules = host::telemetry_block_rules();
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(filter_store_, "outside-telemetry", source, nullptr, on_filter_saved, this);
  g_bytes_unref(source);
  return true;
}

void Shell::on_filters_ready(WebKitUserContentFilter* filter) {
  telemetry_filter_ = filter;
  filters_settled_ = true;
  if (filter) {
    for (auto& [label, w] : windows_) webkit_user_content_manager_add_filter(w->content, filter);
  }
  std::vector<std::string> pending;
  pending.swap(pending_loads_);
  for (const auto& label : pending)
    if (Window* w = find(label)) start_loading(*w);
}

void Shell::start_loading(Window& w) {
  const std::string uri = std::string(kPageOrigin) + w.url;
  webkit_web_view_load_uri(w.view, uri.c_str());
}

void Shell::on_web_process_gone(Window& w, WebKitWebProcessTerminationReason reason) {
  if (page_gone_) page_gone_(w.label);
  if (w.pending_reload != 0) return;  // already on its way back
  const auto delay = w.reloads.delay_for_death_at(host::ReloadPacer::Clock::now());
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  std::string message = "the web process of window " + w.label + " " + termination_text(reason) + "; its page " +
                        reload_target(w) + " is loaded again";
  if (ms > 0) message += " in " + std::to_string((ms + 999) / 1000) + " s (it ended several times within a minute)";
  log::error(kTarget, message);
  if (ms == 0) reload_page(w);
  else w.pending_reload = g_timeout_add(static_cast<guint>(ms), on_paced_reload, &w);
}

void Shell::reload_page(Window& w) { webkit_web_view_load_uri(w.view, reload_target(w).c_str()); }

Result<void> Shell::create_start_windows() {
  if (start_windows_created_) return ok();
  start_windows_created_ = true;
  for (const auto& w : manifest_.windows) {
    if (!w.create) continue;
    if (auto r = create_window(w, true); !r) return r;
  }
  return ok();
}

Result<void> Shell::create_window(const host::WindowConfig& c) { return create_window(c, false); }

Result<void> Shell::create_window(const host::WindowConfig& c, bool own_process) {
  if (!on_main_thread()) return err("windows can only be created on the main thread");
  if (!host::is_valid_window_label(c.label)) return err("\"" + c.label + "\" is not a valid window label");
  if (windows_.contains(c.label)) return err("a window with the label `" + c.label + "` already exists");
  if (!context_) return err("the application is not built yet");

  auto w = std::make_unique<Window>();
  Window* raw = w.get();
  w->label = c.label;
  w->shell = this;
  w->resizable = c.resizable;
  w->url = c.url;

  w->content = webkit_user_content_manager_new();
  const gchar* allow[] = {"app://*/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(c.label, router_->permissions()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler, nullptr)) {
    g_object_unref(w->content);
    return err("cannot register the page bridge for window " + c.label);
  }
  g_signal_connect(w->content, "script-message-with-reply-received::tarnwell", G_CALLBACK(on_script_message), raw);
  if (telemetry_filter_) webkit_user_content_manager_add_filter(w->content, telemetry_filter_);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options_.automation || g_getenv("TARNWELL_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Under automation (the end-to-end tests, no camera attached) WebKit's mock cameras stand in;
  // TARNWELL_MOCK_CAMERA=1 asks for them in a normal run too (tests of the permission handler,
  // which automation bypasses).
  if (options_.automation || g_strcmp0(g_getenv("TARNWELL_MOCK_CAMERA"), "1") == 0)
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Music and sounds start without a click in the same window: the mini window's player buttons
  // make `main` (the audio owner) play, and the session pages play their own sounds on timers.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // A window the pages open later (`mini`) runs in the web process of `main` (a related view shares
  // the process and the web context of the view it names; an unrelated one starts a process of
  // its own). The start windows each get their own: `updater` and the hidden `main` load side by
  // side, and the updater's process ends with its window a moment later.
  WebKitWebView* related = nullptr;
  if (!own_process && !windows_.empty()) {
    Window* host = find("main");
    related = (host ? host : windows_.begin()->second.get())->view;
  }
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, related ? "related-view" : "web-context",
                                         related ? static_cast<gpointer>(related) : static_cast<gpointer>(context_),
                                         "user-content-manager", w->content, "settings", settings, "website-policies",
                                         policies, "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                         nullptr));
  g_object_unref(policies);
  g_object_unref(settings);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->toplevel = win;
  gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
  gtk_window_set_role(GTK_WINDOW(win), c.label.c_str());
  const int width = static_cast<int>(c.width), height = static_cast<int>(c.height);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  if (!c.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
  gtk_window_set_resizable(GTK_WINDOW(win), c.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), c.decorations);
  gtk_window_set_deletable(GTK_WINDOW(win), c.closable);
  gtk_window_set_keep_above(GTK_WINDOW(win), c.always_on_top);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), c.focus);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skip_taskbar);
  if (c.x && c.y) gtk_window_move(GTK_WINDOW(win), static_cast<int>(*c.x), static_cast<int>(*c.y));
  else if (c.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(win, visual);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create_view), raw);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), raw);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_signal_connect(win, "destroy", G_CALLBACK(on_toplevel_destroy), raw);
  if (application_) gtk_window_set_application(GTK_WINDOW(win), application_);

  {
    std::lock_guard lock(labels_mu_);
    label_set_.insert(c.label);
  }
  windows_.emplace(c.label, std::move(w));

  gtk_widget_show(GTK_WIDGET(raw->view));
  if (c.visible) {
    if (c.focus) gtk_window_present(GTK_WINDOW(win));
    else gtk_widget_show(win);
  }
  if (filters_settled_) start_loading(*raw);
  else pending_loads_.push_back(c.label);
  log::info(kTarget, "window " + c.label + " created (" + c.url + (c.visible ? ", shown)" : ", hidden)"));
  return ok();
}

Window* Shell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void Shell::close_window(const std::string& label) {
  Window* w = find(label);
  if (w) gtk_widget_destroy(w->toplevel);
}

void Shell::open_main_window() {
  if (!start_windows_created_) return;
  // The start road is under way: the updater checks for a release (or downloads one) and shows
  // `main` itself when it is done, or restarts into the new release. `main` beside it would let
  // the user in before the check ends.
  if (find("updater")) {
    log::info(kTarget, "a second launch leaves main to the updater window, which shows it once its check has ended");
    return;
  }
  Window* main = find("main");
  if (!main) {
    const host::WindowConfig* config = manifest_.window("main");
    if (!config) return;
    host::WindowConfig shown = *config;
    shown.visible = true;
    if (auto made = create_window(shown); !made) {
      log::error(kTarget, "Failed to open the main window: " + made.error());
      return;
    }
    main = find("main");
  }
  gtk_widget_show(main->toplevel);
  gtk_window_present(GTK_WINDOW(main->toplevel));
  if (Window* mini = find("mini")) gtk_widget_hide(mini->toplevel);
}

void Shell::on_window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  std::unique_ptr<Window> w = std::move(it->second);
  windows_.erase(it);
  {
    std::lock_guard lock(labels_mu_);
    label_set_.erase(label);
  }
  if (w->pending_reload != 0) g_source_remove(w->pending_reload);
  g_signal_handlers_disconnect_by_data(w->content, w.get());
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  webkit_user_content_manager_unregister_script_message_handler(w->content, kMessageHandler);
  g_object_unref(w->content);
  if (page_gone_) page_gone_(label);
  log::info(kTarget, "window " + label + " closed");
  // The process ends when its last window is gone (a hidden window still counts as open).
  if (windows_.empty()) quit(exit_code_.load());
}

void Shell::quit(int code) {
  exit_code_.store(code);
  if (quitting_) return;
  quitting_ = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

std::vector<std::string> Shell::labels() const {
  std::lock_guard lock(labels_mu_);
  return {label_set_.begin(), label_set_.end()};
}

Result<void> Shell::deliver(const std::string& label, const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(labels_mu_);
    if (!label_set_.contains(label)) return err("no window labelled " + label);
  }
  std::string script;
  try {
    script = "window.__nativeDispatch&&window.__nativeDispatch(" + Json(event).dump(-1, ' ', false, Json::error_handler_t::replace) +
             "," + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  } catch (const Json::exception& e) {
    return err(std::string("event payload cannot be sent: ") + e.what());
  }
  on_main([this, label, script] {
    Window* w = find(label);
    if (!w) return;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !g_str_has_prefix(uri, "app://")) return;  // foreign pages hear nothing
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return ok();
}

void Shell::on_automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tarnwell");
  const auto& v = manifest_.identity.semver;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), this);
  log::info(kTarget, "automation session started");
}

// WebDriver asks for a browsing context when its session starts: it gets the application's own
// first window (created from the manifest as usual), never a blank stand-in.
WebKitWebView* Shell::automation_view() {
  if (!start_windows_created_) {
    auto r = create_start_windows();
    if (!r) {
      log::error(kTarget, "automation: " + r.error());
      return nullptr;
    }
  }
  for (const auto& c : manifest_.windows)
    if (Window* w = find(c.label)) return w->view;
  if (!windows_.empty()) return windows_.begin()->second->view;
  return nullptr;
}

}  // namespace tarnwell_lib::shell
