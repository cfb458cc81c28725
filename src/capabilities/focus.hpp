// Bodies of the application core's own page commands: the focus countdown and the desktop
// notifications with the invite reminder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace tarnwell_lib {

struct AppContext;

class Countdown {
 public:
  virtual ~Countdown() = default;
  // Starts a countdown ticking `timer-tick` once a second; a running one is cancelled first.
  virtual void start_timer(AppContext& app, std::uint64_t initial_seconds) = 0;
  virtual Result<void> stop_timer(AppContext& app) = 0;
  // Whole seconds between now and end_date while now lies between the two dates; else 0.
  virtual std::uint64_t remaining_seconds(AppContext& app, const std::string& start_date,
                                          const std::string& end_date) = 0;
  virtual std::uint64_t elapsed_seconds(AppContext& app, const std::string& start_date,
                                        const std::string& end_date) = 0;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual Result<void> send_notification(AppContext& app, const std::string& title, const std::string& body) = 0;
  virtual Result<std::string> schedule_invite_reminder(AppContext& app, const std::string& reminder_type,
                                                       std::optional<std::uint64_t> days) = 0;
};

}  // namespace tarnwell_lib
