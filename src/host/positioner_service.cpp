#include "host/positioner_service.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwell_lib::host {

namespace {

enum class Across { Start, Center, End };
enum class Along { Start, Center, End, AboveTray, BelowTray };

struct Named {
  std::string_view name;
  Across x;
  Along y;
  bool tray;
};

constexpr Named kPositions[] = {
    {"TopLeft", Across::Start, Along::Start, false},
    {"TopRight", Across::End, Along::Start, false},
    {"BottomLeft", Across::Start, Along::End, false},
    {"BottomRight", Across::End, Along::End, false},
    {"TopCenter", Across::Center, Along::Start, false},
    {"BottomCenter", Across::Center, Along::End, false},
    {"LeftCenter", Across::Start, Along::Center, false},
    {"RightCenter", Across::End, Along::Center, false},
    {"Center", Across::Center, Along::Center, false},
    {"TrayLeft", Across::Start, Along::AboveTray, true},
    {"TrayRight", Across::End, Along::AboveTray, true},
    {"TrayCenter", Across::Center, Along::AboveTray, true},
    {"TrayBottomLeft", Across::Start, Along::BelowTray, true},
    {"TrayBottomRight", Across::End, Along::BelowTray, true},
    {"TrayBottomCenter", Across::Center, Along::BelowTray, true},
};

// Start, centre or end of a window of `size` inside a span.
double align(Across how, double start, double span, double size) {
  switch (how) {
    case Across::Start: return start;
    case Across::Center: return start + (span - size) / 2;
    case Across::End: return start + span - size;
  }
  return start;
}

Result<Rect> read_rect(const Args& a, const Json& args) {
  auto number = [](const Json& o, const char* key) -> std::optional<double> {
    if (!o.is_object() || !o.contains(key) || !o.at(key).is_number()) return std::nullopt;
    double v = o.at(key).get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  };
  const Json none;
  const Json& position = args.is_object() && args.contains("position") ? args.at("position") : none;
  const Json& size = args.is_object() && args.contains("size") ? args.at("size") : none;
  auto x = number(position, "x"), y = number(position, "y");
  if (!x || !y) return err(a.refusal("position", "expected {x, y} with finite numbers"));
  auto w = number(size, "width"), h = number(size, "height");
  if (!w || !h || *w < 0 || *h < 0) return err(a.refusal("size", "expected {width, height} with numbers from 0"));
  return Rect{*x, *y, *w, *h};
}

}  // namespace

Result<Point> place_window(std::string_view position, const Rect& area, double width, double height,
                           const std::optional<Rect>& tray, bool constrained) {
  auto named = std::find_if(std::begin(kPositions), std::end(kPositions), [&](const Named& n) { return n.name == position; });
  if (named == std::end(kPositions)) return err("unknown position \"" + std::string(position.substr(0, 100)) + "\"");
  if (named->tray && !tray) return err("the tray icon's position is not known yet");
  Point p;
  if (named->tray) {
    p.x = align(named->x, tray->x, tray->width, width);
    p.y = named->y == Along::AboveTray ? tray->y - height : tray->y + tray->height;
  } else {
    p.x = align(named->x, area.x, area.width, width);
    Across vertical = named->y == Along::Start ? Across::Start : named->y == Along::End ? Across::End : Across::Center;
    p.y = align(vertical, area.y, area.height, height);
  }
  if (constrained) {
    // Inside the work area; a window larger than it keeps its top-left corner in view.
    p.x = std::max(area.x, std::min(p.x, area.x + area.width - width));
    p.y = std::max(area.y, std::min(p.y, area.y + area.height - height));
  }
  return Point{std::round(p.x), std::round(p.y)};
}

bool PositionerService::handle(ServiceCall& call) {
  const std::string& op = call.name.operation;
  Args a(call);
  if (op == "set_tray_icon_state") {
    auto rect = read_rect(a, call.args);
    if (!rect) return call.answer(err(rect.error())), true;
    tray_ = *rect;
    return call.answer(Json(nullptr)), true;
  }
  if (op != "move_window" && op != "move_window_constrained") return false;
  auto position = a.string("position");
  if (!position) return call.answer(err(position.error())), true;
  auto geometry = windows_.geometry(call.window);
  if (!geometry) return call.answer(err(geometry.error())), true;
  auto at = place_window(*position, geometry->work_area, geometry->width, geometry->height, tray_, op == "move_window_constrained");
  if (!at) return call.answer(err(at.error())), true;
  auto moved = windows_.move(call.window, *at);
  call.answer(moved ? Result<Json>(Json(nullptr)) : Result<Json>(err(moved.error())));
  return true;
}

}  // namespace tarnwell_lib::host
