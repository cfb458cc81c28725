// Desktop notifications for the pages (`send_notification`) and the invite reminder
// (`schedule_invite_reminder`, the `show-invite-reminder` event).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_context.hpp"
#include "capabilities/focus.hpp"
#include "result.hpp"
#include "script/store_access.hpp"

namespace tarnwell_lib::script::desktop_notification {

inline constexpr const char* kTarget = "tarnwell_lib::script::desktop_notification";
inline constexpr const char* kShowInviteReminderEvent = "show-invite-reminder";
inline constexpr const char* kInviteReminderTypeKey = "invite_reminder_type";
inline constexpr const char* kInviteReminderDaysKey = "invite_reminder_days";
inline constexpr const char* kInviteTitle = "Invite Your Friends 👋";
inline constexpr const char* kInviteBody = "Share TarnwellApp with your colleagues and focus together!";
inline constexpr std::uint64_t kDefaultReminderDays = 3;
inline constexpr std::uint64_t kSecondsPerDay = 86400;
inline constexpr std::chrono::seconds kNudgePeriod{14400};
// A long reminder waits in steps of at most this long, so no wait handed to the timers overflows
// however many days were asked for.
inline constexpr std::chrono::milliseconds kLongestWaitStep{24LL * 3600 * 1000};

// The platform's notification service: shows a title and a body, or tells why it could not.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

// libnotify (the freedesktop notification service over the session bus). Without a bus or a
// notification daemon show() answers the service's error text; it never throws or aborts.
std::shared_ptr<Notifier> make_libnotify_notifier(std::string app_name = "Tarnwell");

// Delay of a "remind" reminder in seconds: days × 86,400, saturating instead of wrapping.
std::uint64_t reminder_delay_seconds(std::uint64_t days);

// The command bodies; reminders read and clear their keys through `open_store`.
std::shared_ptr<Notifications> make_notifications(std::shared_ptr<Notifier> notifier, StoreOpener open_store);
// The app's form: the shared store.json.
std::shared_ptr<Notifications> make_notifications(std::shared_ptr<Notifier> notifier);

}  // namespace tarnwell_lib::script::desktop_notification
