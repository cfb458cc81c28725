// Window positioning (plugin:positioner|*): moves the calling window to a well-known place of the
// screen it is on, or next to the tray icon.
//   move_window {position}              -> null
//   move_window_constrained {position}  -> null; the window is kept inside the screen's work area
//   set_tray_icon_state {position: {x, y}, size: {width, height}} -> null; where the tray icon is
// Positions: "TopLeft", "TopRight", "BottomLeft", "BottomRight", "TopCenter", "BottomCenter",
// "LeftCenter", "RightCenter", "Center" (within the work area of the window's screen, without
// panels), and "TrayLeft", "TrayRight", "TrayCenter" (above the icon: left edges, right edges or
// centres aligned), "TrayBottomLeft", "TrayBottomRight", "TrayBottomCenter" (below it), which need
// the icon's place first. All coordinates are physical pixels, as the window service reports them.
#pragma once

#include <optional>
#include <string>

#include "host/services.hpp"
#include "result.hpp"

namespace tarnwell_lib::host {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Point {
  double x = 0, y = 0;
};

// Where the window's top-left corner goes. Error: an unknown position, or a tray position while
// the icon's place is not known.
Result<Point> place_window(std::string_view position, const Rect& work_area, double width, double height,
                           const std::optional<Rect>& tray, bool constrained);

// The windows the service moves (the shell's GTK windows; tests record).
class WindowPlacer {
 public:
  virtual ~WindowPlacer() = default;
  struct Geometry {
    Rect work_area;  // of the screen the window is on
    double width = 0, height = 0;  // the window's outer size
  };
  virtual Result<Geometry> geometry(const std::string& label) = 0;
  virtual Result<void> move(const std::string& label, Point top_left) = 0;
};

class PositionerService final : public PlatformService {
 public:
  explicit PositionerService(WindowPlacer& windows) : windows_(windows) {}
  std::string service() const override { return "positioner"; }
  bool handle(ServiceCall& call) override;

 private:
  WindowPlacer& windows_;
  std::optional<Rect> tray_;  // main thread only
};

}  // namespace tarnwell_lib::host
