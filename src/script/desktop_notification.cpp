#include "script/desktop_notification.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include <glib.h>
#include <libnotify/notify.h>

#include "json.hpp"
#include "log.hpp"

namespace tarnwell_lib::script::desktop_notification {

namespace {

// libnotify keeps process-wide state (its init flag, one bus proxy): one caller at a time.
std::mutex& libnotify_mutex() {
  static std::mutex mu;
  return mu;
}

// GVariant refuses strings that are not UTF-8; replace broken sequences instead of failing.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed ? fixed : "";
  g_free(fixed);
  return out;
}

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  Result<void> show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(libnotify_mutex());
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return err("the notification library could not be initialised");
    }
    const std::string t = valid_utf8(title);
    const std::string b = valid_utf8(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    if (!n) return err("the notification could not be created");
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    std::string why;
    if (!shown) {
      why = error && error->message && *error->message ? error->message
                                                       : "the notification service did not take the notification";
    }
    if (error) g_error_free(error);
    g_object_unref(n);
    if (!shown) return err(why);
    return ok();
  }

 private:
  std::string app_name_;
};

// What the background reminder tasks hold: no AppContext reference, only shares of what they use.
struct TaskContext {
  std::weak_ptr<Runtime> runtime;
  std::shared_ptr<EventBus> events;
  std::shared_ptr<Notifier> notifier;
  StoreOpener open_store;
};

// Steps 3 and 4 of both tasks: the invite notification, then the event for the pages.
void notify_and_emit(const TaskContext& ctx, const char* notify_failure) {
  if (auto shown = ctx.notifier->show(kInviteTitle, kInviteBody); !shown) {
    log::error(kTarget, std::string(notify_failure) + shown.error());
  }
  if (auto emitted = ctx.events->emit(kShowInviteReminderEvent, Json(nullptr)); !emitted) {
    log::error(kTarget, "Failed to emit show-invite-reminder event: " + emitted.error());
  }
}

// ---- one-shot reminder ----

struct Reminder {
  TaskContext ctx;
  std::uint64_t days = 0;
  std::uint64_t delay_ms = 0;  // saturated
  std::chrono::steady_clock::time_point start;
};

void fire_reminder(const std::shared_ptr<Reminder>& r) {
  log::info(kTarget, "Invite reminder triggered (remind after " + std::to_string(r->days) + " days)");
  notify_and_emit(r->ctx, "Failed to send invite reminder notification: ");
  auto opened = r->ctx.open_store();
  if (!opened) return;
  auto& store = *opened.value();
  store.remove(kInviteReminderTypeKey);
  store.remove(kInviteReminderDaysKey);
  (void)store.save();
}

// Runs on the worker pool: fires when the delay has passed, else waits one more bounded step.
void reminder_step(const std::shared_ptr<Reminder>& r) {
  auto runtime = r->ctx.runtime.lock();
  if (!runtime) return;
  const auto waited = runtime->clock().steady_now() - r->start;
  const auto waited_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  if (waited_ms >= r->delay_ms) {
    fire_reminder(r);
    return;
  }
  const std::uint64_t left = r->delay_ms - waited_ms;
  const auto step = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(kLongestWaitStep.count()))));
  runtime->timers().call_after(step, [r] {
    if (auto rt = r->ctx.runtime.lock()) rt->spawn([r] { reminder_step(r); });
  });
}

// ---- nudge loop ----

void nudge(const std::shared_ptr<TaskContext>& ctx);

void wait_for_nudge(const std::shared_ptr<TaskContext>& ctx) {
  auto runtime = ctx->runtime.lock();
  if (!runtime) return;
  runtime->timers().call_after(std::chrono::duration_cast<std::chrono::milliseconds>(kNudgePeriod), [ctx] {
    if (auto rt = ctx->runtime.lock()) rt->spawn([ctx] { nudge(ctx); });
  });
}

void nudge(const std::shared_ptr<TaskContext>& ctx) {
  log::info(kTarget, "Invite nudge triggered (no-action, every 4 hours)");
  notify_and_emit(*ctx, "Failed to send invite nudge notification: ");
  if (auto opened = ctx->open_store(); opened && opened.value()->has(kInviteReminderTypeKey)) {
    log::info(kTarget, "User has set a reminder type, stopping no-action nudges");
    return;
  }
  wait_for_nudge(ctx);
}

class DesktopNotifications final : public Notifications {
 public:
  DesktopNotifications(std::shared_ptr<Notifier> notifier, StoreOpener open_store)
      : notifier_(std::move(notifier)), open_store_(std::move(open_store)) {}

  Result<void> send_notification(AppContext&, const std::string& title, const std::string& body) override {
    log::info(kTarget, "Sending notification: " + title + " - " + body);
    if (auto shown = notifier_->show(title, body); !shown) {
      return err("Failed to show notification: " + shown.error());
    }
    return ok();
  }

  Result<std::string> schedule_invite_reminder(AppContext& app, const std::string& reminder_type,
                                               std::optional<std::uint64_t> days) override {
    log::info(kTarget, "Scheduling invite reminder: type=" + reminder_type +
                           ", days=" + (days ? "Some(" + std::to_string(*days) + ")" : std::string("None")));
    if (reminder_type == "remind") {
      auto r = std::make_shared<Reminder>();
      r->ctx = context(app);
      r->days = days.value_or(kDefaultReminderDays);
      const std::uint64_t secs = reminder_delay_seconds(r->days);
      r->delay_ms = secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                             : secs * 1000;
      r->start = app.runtime->clock().steady_now();
      app.runtime->spawn([r] { reminder_step(r); });
      return "Invite reminder scheduled in " + std::to_string(r->days) + " day(s)";
    }
    if (reminder_type == "no-remind") {
      log::info(kTarget, "User opted out of invite reminders");
      return std::string("No reminder scheduled");
    }
    if (reminder_type == "no-action") {
      wait_for_nudge(std::make_shared<TaskContext>(context(app)));
      return std::string("Invite nudge scheduled every 4 hours");
    }
    return err("Unknown reminder type: " + reminder_type);
  }

 private:
  TaskContext context(AppContext& app) const { return TaskContext{app.runtime, app.events, notifier_, open_store_}; }

  std::shared_ptr<Notifier> notifier_;
  StoreOpener open_store_;
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier(std::string app_name) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name));
}

std::uint64_t reminder_delay_seconds(std::uint64_t days) {
  if (days > std::numeric_limits<std::uint64_t>::max() / kSecondsPerDay) return std::numeric_limits<std::uint64_t>::max();
  return days * kSecondsPerDay;
}

std::shared_ptr<Notifications> make_notifications(std::shared_ptr<Notifier> notifier, StoreOpener open_store) {
  return std::make_shared<DesktopNotifications>(std::move(notifier), std::move(open_store));
}

}  // namespace tarnwell_lib::script::desktop_notification
