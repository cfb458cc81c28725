#include "script/scheduler/handle.hpp"

#include <algorithm>
#include <limits>

namespace tarnwell_lib::script::scheduler {

namespace {

constexpr std::uint64_t kLongestStepMs = 24ULL * 3600 * 1000;

struct Wait {
  std::weak_ptr<Runtime> runtime;
  std::chrono::steady_clock::time_point start;
  std::uint64_t total_ms = 0;
  std::function<void()> then;
};

void wait_step(const std::shared_ptr<Wait>& w) {
  auto runtime = w->runtime.lock();
  if (!runtime) return;
  const auto waited = runtime->clock().steady_now() - w->start;
  const auto waited_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  if (waited_ms >= w->total_ms) {
    runtime->spawn(std::move(w->then));
    return;
  }
  const std::uint64_t step = std::min(w->total_ms - waited_ms, kLongestStepMs);
  runtime->timers().call_after(std::chrono::milliseconds(static_cast<std::int64_t>(step)), [w] { wait_step(w); });
}

}  // namespace

AppHandle make_app_handle(AppContext& app) {
  return AppHandle{&app, desktop_notification::make_libnotify_notifier(), default_store_opener()};
}

std::uint64_t minutes_to_seconds(std::uint64_t minutes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return minutes > kMax / 60 ? kMax : minutes * 60;
}

void wait_then(const AppHandle& handle, std::uint64_t seconds, std::function<void()> then) {
  auto w = std::make_shared<Wait>();
  w->runtime = handle.app->runtime;
  w->start = handle.clock().steady_now();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  w->total_ms = seconds > kMax / 1000 ? kMax : seconds * 1000;
  w->then = std::move(then);
  if (w->total_ms == 0) {
    handle.runtime().spawn(std::move(w->then));
    return;
  }
  wait_step(w);
}

Result<Json> who_am_i(const AppHandle& handle) {
  auto accounts = handle.app->caps.accounts;
  if (!accounts) return err(missing_capability_text(capability_name::kAccounts));
  return accounts->who_am_i(*handle.app);
}

}  // namespace tarnwell_lib::script::scheduler
