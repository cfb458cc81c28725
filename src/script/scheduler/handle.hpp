// What the scheduled jobs are given: the application context, the notification service and the
// way to the settings file. A copy of the handle goes into every background task and job action.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app_context.hpp"
#include "json.hpp"
#include "result.hpp"
#include "script/desktop_notification.hpp"
#include "script/store_access.hpp"

namespace tarnwell_lib::script::scheduler {

struct AppHandle {
  // Lives for the whole process (the tests keep theirs for as long as their tasks can run).
  AppContext* app = nullptr;
  std::shared_ptr<desktop_notification::Notifier> notifier;
  StoreOpener open_store;

  Runtime& runtime() const { return *app->runtime; }
  const Clock& clock() const { return app->runtime->clock(); }
};

// The app's form: libnotify and the shared store.json.
AppHandle make_app_handle(AppContext& app);

// Runs `then` as a task on the worker pool once `seconds` of running time have passed (the
// runtime's steady clock: time the machine spends asleep does not count). Long waits are handed
// to the timers in steps of at most a day, so no wait overflows, however long.
void wait_then(const AppHandle& handle, std::uint64_t seconds, std::function<void()> then);

// minutes × 60, saturating instead of wrapping.
std::uint64_t minutes_to_seconds(std::uint64_t minutes);

// The current-user record, or the text telling that the account services are not built in.
Result<Json> who_am_i(const AppHandle& handle);

}  // namespace tarnwell_lib::script::scheduler
