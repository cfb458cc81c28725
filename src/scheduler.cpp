#include "scheduler.hpp"

#include <exception>
#include <thread>

#include "log.hpp"
#include "script/scheduler/scheduler.hpp"

namespace tarnwell_lib::scheduler {

std::thread start_init_thread(script::scheduler::AppHandle handle) {
  return std::thread([handle = std::move(handle)] {
    try {
      if (auto done = script::scheduler::init(handle); done) {
        log::info(kTarget, "Scheduler initialized successfully on app start");
      } else {
        log::error(kTarget, "Failed to initialize scheduler: " + done.error());
      }
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("Failed to initialize scheduler: ") + e.what());
    } catch (...) {
      log::error(kTarget, "Failed to initialize scheduler: unknown error");
    }
  });
}

void init_scheduler(script::scheduler::AppHandle handle) { start_init_thread(std::move(handle)).detach(); }

void init_scheduler(AppContext& app) { init_scheduler(script::scheduler::make_app_handle(app)); }

void init_scheduler(AppContext& app, std::shared_ptr<script::desktop_notification::Notifier> notifier) {
  auto handle = script::scheduler::make_app_handle(app);
  handle.notifier = std::move(notifier);
  init_scheduler(std::move(handle));
}

void start_scheduled_notifications(AppContext& app) {
  script::scheduler::jobs::encourage_start::set_interval_minutes(kStartupIntervalMinutes);
  init_scheduler(app);
}

}  // namespace tarnwell_lib::scheduler
