// Scheduler start-up for the setup hook. Call, on the main thread and in this order:
//
//   script::scheduler::jobs::encourage_start::set_interval_minutes(120);
//   scheduler::init_scheduler(app);
//
// or start_scheduled_notifications(app), which does both.
#pragma once

#include <memory>
#include <thread>

#include "app_context.hpp"
#include "script/desktop_notification.hpp"
#include "script/scheduler/handle.hpp"
#include "script/scheduler/jobs/encourage_start.hpp"

namespace tarnwell_lib::scheduler {

inline constexpr const char* kTarget = "tarnwell_lib::scheduler";
inline constexpr std::uint64_t kStartupIntervalMinutes = 120;

// Runs the scheduler's init on a thread of its own and returns at once; the outcome is logged.
// The jobs notify through libnotify and read the shared store.json.
void init_scheduler(AppContext& app);
// The same with a given notification service (to share the one the commands use).
void init_scheduler(AppContext& app, std::shared_ptr<script::desktop_notification::Notifier> notifier);
// The same with a complete handle (tests: a recording notifier, an in-memory store).
void init_scheduler(script::scheduler::AppHandle handle);
// The thread init_scheduler lets go of, for a caller that must know when it has ended.
[[nodiscard]] std::thread start_init_thread(script::scheduler::AppHandle handle);

// set_interval_minutes(120), then init_scheduler(app).
void start_scheduled_notifications(AppContext& app);

}  // namespace tarnwell_lib::scheduler
