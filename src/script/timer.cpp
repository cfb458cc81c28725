#include "script/timer.hpp"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include <date/date.h>

#include "json.hpp"
#include "log.hpp"

namespace tarnwell_lib::script::timer {

namespace {

using std::chrono::system_clock;

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::string two(long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02ld", v);
  return buf;
}

struct LocalParts {
  std::string date;      // 2026-03-01
  std::string time;      // 14:05:09
  std::string fraction;  // "", ".120", ".120500", ".120500001"
  std::string offset;    // +05:30
};

LocalParts local_parts(system_clock::time_point t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
  const time_t secs = static_cast<time_t>(whole.time_since_epoch().count());
  struct tm tm {};
  if (!::localtime_r(&secs, &tm)) ::gmtime_r(&secs, &tm);  // out of the C library's range: UTC

  LocalParts p;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  p.date = buf;
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  p.time = buf;
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    }
    p.fraction = buf;
  }
  const long off = tm.tm_gmtoff;
  const long mag = off < 0 ? -off : off;
  p.offset = std::string(off < 0 ? "-" : "+") + two(mag / 3600) + ":" + two(mag / 60 % 60);
  return p;
}

double seconds_since_epoch(system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The window [start, end] in whole seconds, or empty when a date does not parse.
struct Window {
  double start;
  double end;
};

std::optional<Window> window_of(std::string_view start_date, std::string_view end_date) {
  const auto start = parse_rfc3339_seconds(start_date);
  if (!start) return std::nullopt;
  const auto end = parse_rfc3339_seconds(end_date);
  if (!end) return std::nullopt;
  return Window{static_cast<double>(*start), static_cast<double>(*end)};
}

std::uint64_t whole_seconds(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);  // cut toward zero
}

// ---- the countdown ----

// One running countdown. The tick runs on the worker pool; the TimerService only wakes it.
struct CountdownRun {
  std::weak_ptr<Runtime> runtime;
  std::shared_ptr<EventBus> events;
  std::shared_ptr<CancelToken> cancel;
  // Shared by every countdown of the process: a tick checks the cancel and emits while holding
  // it, and stopping sends the cancel while holding it, so once a stop or a restart has sent its
  // signal no tick of the old countdown can still reach the pages.
  std::shared_ptr<std::recursive_mutex> emit_mutex;
  std::chrono::steady_clock::time_point start;
  std::uint64_t remaining = 0;
  std::uint64_t next_tick = 0;  // index k of the next tick, due at start + k seconds
};

void schedule_tick(const std::shared_ptr<CountdownRun>& run);

void tick(const std::shared_ptr<CountdownRun>& run) {
  {
    std::lock_guard lock(*run->emit_mutex);
    if (run->cancel->cancelled()) {
      run->cancel->close();
      return;
    }
    if (run->remaining > 0) --run->remaining;
    Json payload = Json::object();
    payload["remaining"] = run->remaining;
    const auto emitted = run->events->emit(kTickEvent, payload);
    if (!emitted || run->remaining == 0) {
      // Ended by itself: the handle stays in TimerHandle, stale.
      run->cancel->close();
      return;
    }
  }
  ++run->next_tick;
  schedule_tick(run);
}

void schedule_tick(const std::shared_ptr<CountdownRun>& run) {
  auto runtime = run->runtime.lock();
  if (!runtime) {
    run->cancel->close();
    return;
  }
  const auto due = run->start + std::chrono::seconds(run->next_tick);
  const auto now = runtime->clock().steady_now();
  const auto delay = due > now ? std::chrono::ceil<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0);
  runtime->timers().call_after(delay, [run] {
    auto rt = run->runtime.lock();
    if (!rt) {
      run->cancel->close();
      return;
    }
    rt->spawn([run] { tick(run); });
  });
}

class FocusCountdown final : public Countdown {
 public:
  void start_timer(AppContext& app, std::uint64_t initial_seconds) override {
    auto cancel = std::make_shared<CancelToken>();
    std::shared_ptr<CancelToken> old;
    {
      std::lock_guard lock(app.timer_handle->mutex);
      old = std::exchange(app.timer_handle->cancel, cancel);
    }
    if (old) {
      std::lock_guard lock(*emit_mutex_);
      (void)old->cancel();  // a countdown that already ended no longer listens; that is fine
    }

    auto run = std::make_shared<CountdownRun>();
    run->runtime = app.runtime;
    run->events = app.events;
    run->cancel = cancel;
    run->emit_mutex = emit_mutex_;
    run->start = app.runtime->clock().steady_now();
    run->remaining = initial_seconds;
    run->next_tick = 0;
    app.runtime->spawn([run] { tick(run); });  // the first tick is due at once

    log::info(kTarget, "[start_timer] initial_seconds=" + std::to_string(initial_seconds));
  }

  Result<void> stop_timer(AppContext& app) override {
    std::shared_ptr<CancelToken> current;
    {
      std::lock_guard lock(app.timer_handle->mutex);
      current = std::exchange(app.timer_handle->cancel, nullptr);
    }
    if (!current) return err("No active timer to stop");
    bool sent;
    {
      std::lock_guard lock(*emit_mutex_);
      sent = current->cancel();
    }
    if (!sent) return err("Failed to send shutdown signal");
    log::info(kTarget, "Timer stopped successfully");
    return ok();
  }

  std::uint64_t remaining_seconds(AppContext& app, const std::string& start_date,
                                  const std::string& end_date) override {
    return timer::remaining_seconds(app.runtime->clock().now(), start_date, end_date);
  }

  std::uint64_t elapsed_seconds(AppContext& app, const std::string& start_date,
                                const std::string& end_date) override {
    return timer::elapsed_seconds(app.runtime->clock().now(), start_date, end_date);
  }

 private:
  std::shared_ptr<std::recursive_mutex> emit_mutex_ = std::make_shared<std::recursive_mutex>();
};

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t digits_start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == digits_start) return std::nullopt;
  }
  int offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;  // a leap second counts as the second before it

  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

std::string format_rfc3339_local(system_clock::time_point t) {
  const auto p = local_parts(t);
  return p.date + "T" + p.time + p.fraction + p.offset;
}

std::string format_local_display(system_clock::time_point t) {
  const auto p = local_parts(t);
  return p.date + " " + p.time + p.fraction + " " + p.offset;
}

std::uint64_t remaining_seconds(system_clock::time_point now, std::string_view start_date,
                                std::string_view end_date) {
  const auto w = window_of(start_date, end_date);
  if (!w) return 0;
  const double n = seconds_since_epoch(now);
  if (n < w->start || n > w->end) return 0;
  return whole_seconds(w->end - n);
}

std::uint64_t elapsed_seconds(system_clock::time_point now, std::string_view start_date,
                              std::string_view end_date) {
  const auto w = window_of(start_date, end_date);
  if (!w) return 0;
  const double n = seconds_since_epoch(now);
  if (n < w->start || n > w->end) return 0;
  return whole_seconds(n - w->start);
}

Result<void> init_timer(const Clock& clock, const StoreOpener& open_store) {
  const auto now = clock.now();
  auto opened = open_store();
  if (!opened) return err("Failed to access store: " + opened.error());
  auto& store = *opened.value();
  store.set(kAppOpenSinceKey, Json(format_rfc3339_local(now)));
  if (auto saved = store.save(); !saved) return err("Failed to persist store: " + saved.error());
  log::info(kTarget, "App opened at: " + format_local_display(now));
  return ok();
}

std::shared_ptr<Countdown> make_countdown() { return std::make_shared<FocusCountdown>(); }

}  // namespace tarnwell_lib::script::timer
