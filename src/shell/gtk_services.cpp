// Platform services that need the GUI: windows, web views and process control. They run on the
// main thread (page messages arrive there).
#include <unistd.h>

#include <set>

#include "log.hpp"
#include "shell/shell.hpp"

namespace tarnwell_lib::shell {

namespace {

using host::Args;
using host::ServiceCall;

Json size_json(double w, double h) { return Json{{"width", w}, {"height", h}}; }
Json position_json(double x, double y) { return Json{{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  const double scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  Json j = Json::object();
  j["name"] = model ? Json(model) : Json(nullptr);
  j["size"] = size_json(g.width * scale, g.height * scale);
  j["position"] = position_json(g.x * scale, g.y * scale);
  j["scaleFactor"] = scale;
  j["workArea"] = Json{{"position", position_json(work.x * scale, work.y * scale)},
                       {"size", size_json(work.width * scale, work.height * scale)}};
  return j;
}

GdkMonitor* primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// The monitor the window is on; the primary one while it is not on screen yet.
GdkMonitor* monitor_of(GtkWidget* widget) {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(widget);
  return d && gw ? gdk_display_get_monitor_at_window(d, gw) : primary_monitor();
}

double scale_of(GtkWidget* w) { return gtk_widget_get_scale_factor(w); }

bool has_state(GtkWidget* win, GdkWindowState state) {
  GdkWindow* gw = gtk_widget_get_window(win);
  return gw && (gdk_window_get_state(gw) & state);
}

class WindowService final : public host::PlatformService {
 public:
  explicit WindowService(Shell& shell) : shell_(shell) {}
  std::string service() const override { return "window"; }

  bool handle(ServiceCall& call) override {
    // Known before the target window is looked up: an operation this service does not serve is
    // "not available" whatever window it names.
    static const std::set<std::string, std::less<>> ops = {
        "get_all_windows", "primary_monitor", "available_monitors", "current_monitor", "theme", "show", "hide",
        "close", "set_focus", "minimize", "maximize", "unmaximize", "toggle_maximize", "start_dragging", "is_maximized",
        "is_visible", "is_focused", "is_minimized", "is_fullscreen", "is_always_on_top", "is_decorated", "is_resizable",
        "is_closable", "title", "scale_factor", "inner_size", "outer_size", "inner_position", "outer_position",
        "set_size", "set_position", "set_always_on_top", "set_fullscreen"};
    const std::string& op = call.name.operation;
    if (!ops.contains(op)) return false;
    Args a(call);
    if (op == "get_all_windows") return call.answer(Json(shell_.labels())), true;
    if (op == "primary_monitor") return call.answer(monitor_json(primary_monitor())), true;
    if (op == "available_monitors") {
      Json all = Json::array();
      if (GdkDisplay* d = gdk_display_get_default())
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
      return call.answer(std::move(all)), true;
    }
    if (op == "theme") {
      gboolean dark = FALSE;
      if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
      return call.answer(Json(dark ? "dark" : "light")), true;
    }

    // The rest act on one window: "label" when given, else the calling window.
    auto label = a.optional_string("label");
    if (!label) return call.answer(err(label.error())), true;
    const std::string target = label->value_or(call.window);
    Window* w = shell_.find(target);
    if (!w) return call.answer(err("window not found: " + target)), true;
    GtkWindow* win = GTK_WINDOW(w->toplevel);
    GtkWidget* widget = w->toplevel;
    auto done = [&call] { call.answer(Json(nullptr)); return true; };

    if (op == "show") return gtk_window_present(win), done();
    if (op == "hide") return gtk_widget_hide(widget), done();
    if (op == "set_focus") return gtk_window_present(win), done();
    if (op == "close") {
      if (target == call.window) {
        // The page asking is inside this window: its answer goes out first.
        call.answer(Json(nullptr));
        Shell* shell = &shell_;
        post_main([shell, target] { shell->close_window(target); });
      } else {
        // Answered once the window is gone and its label is free again.
        shell_.close_window(target);
        call.answer(Json(nullptr));
      }
      return true;
    }
    if (op == "minimize") return gtk_window_iconify(win), done();
    // A window that the user may not resize can still be maximised by its pages (the title bar's
    // maximise button): GTK only maximises resizable windows, so it is resizable while maximised.
    auto maximize = [w, win] {
      if (!w->resizable) gtk_window_set_resizable(win, TRUE);
      gtk_window_maximize(win);
    };
    auto unmaximize = [w, win] {
      gtk_window_unmaximize(win);
      if (!w->resizable) gtk_window_set_resizable(win, FALSE);
    };
    if (op == "maximize") return maximize(), done();
    if (op == "unmaximize") return unmaximize(), done();
    if (op == "toggle_maximize") {
      if (gtk_window_is_maximized(win)) unmaximize();
      else maximize();
      return done();
    }
    if (op == "is_maximized") return call.answer(Json(static_cast<bool>(gtk_window_is_maximized(win)))), true;
    if (op == "is_visible") return call.answer(Json(static_cast<bool>(gtk_widget_get_visible(widget)))), true;
    if (op == "is_focused") return call.answer(Json(static_cast<bool>(gtk_window_is_active(win)))), true;
    if (op == "is_minimized") return call.answer(Json(has_state(widget, GDK_WINDOW_STATE_ICONIFIED))), true;
    if (op == "is_fullscreen") return call.answer(Json(has_state(widget, GDK_WINDOW_STATE_FULLSCREEN))), true;
    if (op == "is_always_on_top") return call.answer(Json(has_state(widget, GDK_WINDOW_STATE_ABOVE))), true;
    if (op == "is_decorated") return call.answer(Json(static_cast<bool>(gtk_window_get_decorated(win)))), true;
    if (op == "is_resizable") return call.answer(Json(w->resizable)), true;
    if (op == "is_closable") return call.answer(Json(static_cast<bool>(gtk_window_get_deletable(win)))), true;
    if (op == "title") return call.answer(Json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "")), true;
    if (op == "scale_factor") return call.answer(Json(scale_of(widget))), true;
    if (op == "inner_size") {  // logical pixels
      GtkAllocation alloc{};
      gtk_widget_get_allocation(GTK_WIDGET(w->view), &alloc);
      return call.answer(size_json(alloc.width, alloc.height)), true;
    }
    if (op == "outer_size") {  // logical pixels
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      return call.answer(size_json(width, height)), true;
    }
    if (op == "inner_position" || op == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      const double s = scale_of(widget);
      return call.answer(position_json(x * s, y * s)), true;
    }
    if (op == "current_monitor") return call.answer(monitor_json(monitor_of(widget))), true;
    if (op == "set_size") {
      auto width = a.number("width");
      if (!width) return call.answer(err(width.error())), true;
      auto height = a.number("height");
      if (!height) return call.answer(err(height.error())), true;
      if (*width < 1 || *height < 1 || *width > 100000 || *height > 100000)
        return call.answer(err(a.refusal("width", "a window size is from 1 to 100000 logical pixels"))), true;
      if (!w->resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(*width), static_cast<int>(*height));
      gtk_window_resize(win, static_cast<int>(*width), static_cast<int>(*height));
      return done();
    }
    if (op == "set_position") {
      auto x = a.number("x");
      if (!x) return call.answer(err(x.error())), true;
      auto y = a.number("y");
      if (!y) return call.answer(err(y.error())), true;
      gtk_window_move(win, static_cast<int>(*x), static_cast<int>(*y));
      return done();
    }
    if (op == "set_always_on_top") {
      auto on = a.boolean("alwaysOnTop");
      if (!on) return call.answer(err(on.error())), true;
      gtk_window_set_keep_above(win, *on);
      return done();
    }
    if (op == "set_fullscreen") {
      auto on = a.boolean("value");
      if (!on) return call.answer(err(on.error())), true;
      if (*on) gtk_window_fullscreen(win);
      else gtk_window_unfullscreen(win);
      return done();
    }
    if (op == "start_dragging") {
      GdkDisplay* d = gtk_widget_get_display(widget);
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer || !gtk_widget_get_window(widget)) return call.answer(err("the window cannot be dragged now")), true;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      return done();
    }
    return false;
  }

 private:
  Shell& shell_;
};

class WebviewService final : public host::PlatformService {
 public:
  explicit WebviewService(Shell& shell) : shell_(shell) {}
  std::string service() const override { return "webview"; }

  bool handle(ServiceCall& call) override {
    static const std::set<std::string, std::less<>> ops = {"clear_all_browsing_data", "get_all_webviews", "create_webview_window",
                                                           "set_webview_zoom", "toggle_devtools", "size", "position"};
    const std::string& op = call.name.operation;
    if (!ops.contains(op)) return false;
    Args a(call);
    if (op == "clear_all_browsing_data") {
      auto answer = new std::function<void(Result<Json>)>(call.answer);
      webkit_website_data_manager_clear(
          webkit_web_context_get_website_data_manager(shell_.context()), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<Json>)>> reply(static_cast<std::function<void(Result<Json>)>*>(data));
            GError* error = nullptr;
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
              (*reply)(Json(nullptr));
            } else {
              std::string text = std::string("Failed to clear browsing data: ") + (error ? error->message : "unknown error");
              if (error) g_error_free(error);
              (*reply)(err(text));
            }
          },
          answer);
      return true;
    }
    if (op == "get_all_webviews") return call.answer(Json(shell_.labels())), true;
    if (op == "create_webview_window") {
      auto label = a.string("label");
      if (!label) return call.answer(err(label.error())), true;
      auto options = a.value("options");
      if (!options) return call.answer(err(options.error())), true;
      if (!options->is_object()) return call.answer(err(a.refusal("options", "expected an object of window options"))), true;
      Json merged = *options;
      merged["label"] = *label;
      auto config = host::window_config_from_options(merged);
      if (!config) return call.answer(err(config.error())), true;
      auto r = shell_.create_window(*config);
      return call.answer(r ? Result<Json>(Json(nullptr)) : Result<Json>(err(r.error()))), true;
    }

    auto label = a.optional_string("label");
    if (!label) return call.answer(err(label.error())), true;
    const std::string target = label->value_or(call.window);
    Window* w = shell_.find(target);
    if (!w) return call.answer(err("window not found: " + target)), true;
    if (op == "set_webview_zoom") {
      auto zoom = a.number("value");
      if (!zoom) return call.answer(err(zoom.error())), true;
      if (*zoom < 0.1 || *zoom > 10) return call.answer(err(a.refusal("value", "the zoom factor is from 0.1 to 10"))), true;
      webkit_web_view_set_zoom_level(w->view, *zoom);
      return call.answer(Json(nullptr)), true;
    }
    if (op == "toggle_devtools") {
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
      WebKitSettings* settings = webkit_web_view_get_settings(w->view);
      if (!webkit_settings_get_enable_developer_extras(settings)) return call.answer(err("developer tools are off in this build")), true;
      if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return call.answer(Json(nullptr)), true;
    }
    if (op == "size") {
      GtkAllocation alloc{};
      gtk_widget_get_allocation(GTK_WIDGET(w->view), &alloc);
      const double s = scale_of(w->toplevel);
      return call.answer(size_json(alloc.width * s, alloc.height * s)), true;
    }
    if (op == "position") return call.answer(position_json(0, 0)), true;
    return false;
  }

 private:
  Shell& shell_;
};

class ProcessService final : public host::PlatformService {
 public:
  explicit ProcessService(Shell& shell, std::function<Result<void>()> request_restart)
      : shell_(shell), request_restart_(std::move(request_restart)) {}
  std::string service() const override { return "process"; }

  bool handle(ServiceCall& call) override {
    const std::string& op = call.name.operation;
    Args a(call);
    if (op == "exit") {
      auto code = a.optional_integer("code", INT32_MIN, INT32_MAX);
      if (!code) return call.answer(err(code.error())), true;
      call.answer(Json(nullptr));
      Shell* shell = &shell_;
      int c = static_cast<int>(code->value_or(0));
      log::info(kTarget, "exit requested by window " + call.window + " with code " + std::to_string(c));
      post_main([shell, c] { shell->quit(c); });
      return true;
    }
    if (op == "restart") {
      auto ready = request_restart_();
      if (!ready) return call.answer(err(ready.error())), true;
      // A restart that succeeds never answers: the page is gone with this process. The answer is
      // kept so that it is not sent as "dropped" while the process ends.
      unanswered_.push_back(call.answer);
      log::info(kTarget, "restart requested by window " + call.window);
      Shell* shell = &shell_;
      post_main([shell] { shell->quit(0); });
      return true;
    }
    return false;
  }

 private:
  Shell& shell_;
  std::function<Result<void>()> request_restart_;
  std::vector<std::function<void(Result<Json>)>> unanswered_;
};

// Moves windows for the positioner, in physical pixels as the window service reports them.
class GtkWindowPlacer final : public host::WindowPlacer {
 public:
  explicit GtkWindowPlacer(Shell& shell) : shell_(shell) {}

  Result<Geometry> geometry(const std::string& label) override {
    Window* w = shell_.find(label);
    if (!w) return err("window not found: " + label);
    GtkWidget* widget = w->toplevel;
    GdkMonitor* m = monitor_of(widget);
    if (!m) return err("the window is on no screen");
    GdkRectangle work{};
    gdk_monitor_get_workarea(m, &work);
    const double s = scale_of(widget);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    return Geometry{host::Rect{work.x * s, work.y * s, work.width * s, work.height * s}, width * s, height * s};
  }

  Result<void> move(const std::string& label, host::Point at) override {
    Window* w = shell_.find(label);
    if (!w) return err("window not found: " + label);
    const double s = scale_of(w->toplevel);
    gtk_window_move(GTK_WINDOW(w->toplevel), static_cast<int>(at.x / s), static_cast<int>(at.y / s));
    return ok();
  }

 private:
  Shell& shell_;
};

}  // namespace

std::unique_ptr<host::WindowPlacer> make_window_placer(Shell& shell) { return std::make_unique<GtkWindowPlacer>(shell); }

std::shared_ptr<host::PlatformService> make_window_service(Shell& shell) { return std::make_shared<WindowService>(shell); }
std::shared_ptr<host::PlatformService> make_webview_service(Shell& shell) { return std::make_shared<WebviewService>(shell); }
std::shared_ptr<host::PlatformService> make_process_service(Shell& shell, std::function<Result<void>()> request_restart) {
  return std::make_shared<ProcessService>(shell, std::move(request_restart));
}

}  // namespace tarnwell_lib::shell
