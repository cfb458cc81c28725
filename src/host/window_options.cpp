#include <cmath>

#include "host/manifest.hpp"

namespace tarnwell_lib::host {

Result<WindowConfig> window_config_from_options(const Json& options) {
  if (!options.is_object()) return err("window options must be an object");
  WindowConfig c;
  c.title = "";
  auto label = options.find("label");
  if (label == options.end() || !label->is_string()) return err("window options need a \"label\" string");
  c.label = label->get<std::string>();
  if (!is_valid_window_label(c.label))
    return err("\"" + c.label + "\" is not a valid window label (letters, digits, '-', '/', ':', '_')");

  c.url = "/";
  if (auto url = options.find("url"); url != options.end() && !url->is_null()) {
    if (!url->is_string()) return err("window option \"url\" must be a string");
    c.url = url->get<std::string>();
    if (!c.url.starts_with("/") || c.url.starts_with("//") || c.url.find("..") != std::string::npos ||
        c.url.find('\0') != std::string::npos)
      return err("window option \"url\" must be a path inside the application starting with \"/\"");
  }
  if (auto title = options.find("title"); title != options.end() && !title->is_null()) {
    if (!title->is_string()) return err("window option \"title\" must be a string");
    c.title = title->get<std::string>();
  }
  auto number = [&](const char* key, std::optional<double>& out, bool positive) -> Result<void> {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return ok();
    if (!it->is_number() || !std::isfinite(it->get<double>())) return err(std::string("window option \"") + key + "\" must be a number");
    double d = it->get<double>();
    if (positive && (d <= 0 || d > 100000)) return err(std::string("window option \"") + key + "\" must be a positive size");
    if (!positive && std::fabs(d) > 100000) return err(std::string("window option \"") + key + "\" is out of range");
    out = d;
    return ok();
  };
  std::optional<double> width, height, x, y;
  for (auto r : {number("width", width, true), number("height", height, true), number("x", x, false), number("y", y, false)})
    if (!r) return err(r.error());
  if (width) c.width = *width;
  if (height) c.height = *height;
  if (x.has_value() != y.has_value()) return err("window options \"x\" and \"y\" go together");
  c.x = x;
  c.y = y;
  struct Flag {
    const char* key;
    bool* target;
  };
  for (Flag f : {Flag{"center", &c.center}, Flag{"visible", &c.visible}, Flag{"decorations", &c.decorations},
                 Flag{"transparent", &c.transparent}, Flag{"alwaysOnTop", &c.always_on_top}, Flag{"resizable", &c.resizable},
                 Flag{"maximizable", &c.maximizable}, Flag{"minimizable", &c.minimizable}, Flag{"closable", &c.closable},
                 Flag{"hiddenTitle", &c.hidden_title}, Flag{"shadow", &c.shadow}, Flag{"focus", &c.focus}, Flag{"skipTaskbar", &c.skip_taskbar}}) {
    auto it = options.find(f.key);
    if (it == options.end() || it->is_null()) continue;
    if (!it->is_boolean()) return err(std::string("window option \"") + f.key + "\" must be a boolean");
    *f.target = it->get<bool>();
  }
  if (auto style = options.find("titleBarStyle"); style != options.end() && !style->is_null()) {
    if (!style->is_string()) return err("window option \"titleBarStyle\" must be a string");
    c.title_bar_style = style->get<std::string>();
    if (c.title_bar_style != "visible" && c.title_bar_style != "transparent" && c.title_bar_style != "overlay")
      return err("window option \"titleBarStyle\" must be \"visible\", \"transparent\" or \"overlay\"");
  }
  return c;
}

}  // namespace tarnwell_lib::host
