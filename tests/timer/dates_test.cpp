// RFC 3339 dates: parsing, the two time-window measurements, local stamps, and init_timer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "foundation/support.hpp"
#include "script/timer.hpp"
#include "secret_store.hpp"
#include "store.hpp"
#include "timer/support.hpp"

namespace tarnwell_test {
namespace {

namespace timer = tarnwell_lib::script::timer;
using std::chrono::system_clock;

constexpr std::int64_t k20260301T140509Z = 1772373909;
constexpr std::int64_t k20260301T120000Z = 1772366400;

system_clock::time_point at(std::int64_t seconds, std::chrono::milliseconds plus = 0ms) {
  return system_clock::time_point{std::chrono::seconds(seconds)} + plus;
}

// ---- parsing ----

struct ParseCase {
  std::string text;
  std::optional<std::int64_t> seconds;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Rfc3339Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Rfc3339Parse, GivesTheWholeSecondsOfTheInstant) {
  EXPECT_EQ(timer::parse_rfc3339_seconds(GetParam().text), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Valid, Rfc3339Parse,
    ::testing::Values(ParseCase{"1970-01-01T00:00:00Z", 0}, ParseCase{"1970-01-01T00:00:00+00:00", 0},
                      ParseCase{"1970-01-01T00:00:00-00:00", 0}, ParseCase{"1969-12-31T23:59:59Z", -1},
                      ParseCase{"2026-03-01T14:05:09Z", k20260301T140509Z},
                      // the same instant written with other offsets
                      ParseCase{"2026-03-01T19:35:09+05:30", k20260301T140509Z},
                      ParseCase{"2026-03-01T09:05:09-05:00", k20260301T140509Z},
                      ParseCase{"2026-03-02T03:50:09+13:45", k20260301T140509Z},
                      // a fraction is dropped, never rounded up
                      ParseCase{"2026-03-01T14:05:09.999999999Z", k20260301T140509Z},
                      ParseCase{"2026-03-01T14:05:09.5+00:00", k20260301T140509Z},
                      ParseCase{"2026-03-01t14:05:09z", k20260301T140509Z},
                      ParseCase{"2026-03-01 14:05:09Z", k20260301T140509Z},
                      ParseCase{"2024-02-29T00:00:00Z", 1709164800},
                      ParseCase{"2016-12-31T23:59:60Z", 1483228799},  // leap second
                      ParseCase{"9999-12-31T23:59:59Z", 253402300799},
                      ParseCase{"0001-01-01T00:00:00Z", -62135596800}));

INSTANTIATE_TEST_SUITE_P(
    Refused, Rfc3339Parse,
    ::testing::Values(ParseCase{"", std::nullopt}, ParseCase{"2026-03-01T14:05:09", std::nullopt},  // no offset
                      ParseCase{"2026-03-01", std::nullopt}, ParseCase{"2026-03-01T14:05Z", std::nullopt},
                      ParseCase{"2026-3-01T14:05:09Z", std::nullopt}, ParseCase{"2026-03-01X14:05:09Z", std::nullopt},
                      ParseCase{"2026-13-01T00:00:00Z", std::nullopt}, ParseCase{"2026-00-10T00:00:00Z", std::nullopt},
                      ParseCase{"2023-02-29T00:00:00Z", std::nullopt}, ParseCase{"2026-04-31T00:00:00Z", std::nullopt},
                      ParseCase{"2026-03-01T24:00:00Z", std::nullopt}, ParseCase{"2026-03-01T14:60:00Z", std::nullopt},
                      ParseCase{"2026-03-01T14:05:61Z", std::nullopt},
                      ParseCase{"2026-03-01T14:05:09+0530", std::nullopt},
                      ParseCase{"2026-03-01T14:05:09+05", std::nullopt},
                      ParseCase{"2026-03-01T14:05:09+24:00", std::nullopt},
                      ParseCase{"2026-03-01T14:05:09+05:60", std::nullopt},
                      ParseCase{"2026-03-01T14:05:09.Z", std::nullopt},
                      ParseCase{"2026-03-01T14:05:09Z ", std::nullopt},
                      ParseCase{" 2026-03-01T14:05:09Z", std::nullopt},
                      ParseCase{"+2026-03-01T14:05:09Z", std::nullopt},
                      ParseCase{"2026-03-01T14:05:09ZZ", std::nullopt},
                      ParseCase{std::string("2026-03-01T14:05:09Z\0", 21), std::nullopt},
                      ParseCase{"tomorrow", std::nullopt}));

// ---- get_remaining_seconds / get_elapsed_seconds ----

struct WindowCase {
  std::string name;
  system_clock::time_point now;
  std::string start;
  std::string end;
  std::uint64_t remaining;
  std::uint64_t elapsed;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class TimeWindow : public ::testing::TestWithParam<WindowCase> {};

// Measured through the countdown's command bodies, so the runtime's clock is the one read.
TEST_P(TimeWindow, RemainingAndElapsed) {
  const auto& c = GetParam();
  TestApp t(ManualRuntime::Mode::Inline, c.now);
  auto countdown = timer::make_countdown();
  EXPECT_EQ(countdown->remaining_seconds(t.app, c.start, c.end), c.remaining);
  EXPECT_EQ(countdown->elapsed_seconds(t.app, c.start, c.end), c.elapsed);
}

const auto kNoon = at(k20260301T120000Z);

INSTANTIATE_TEST_SUITE_P(
    Table, TimeWindow,
    ::testing::Values(
        // 11:59:50 .. 12:01:40 with now at 12:00:00.300: 99.7 s left, 10.3 s gone
        WindowCase{"inside", kNoon + 300ms, "2026-03-01T11:59:50Z", "2026-03-01T12:01:40Z", 99, 10},
        WindowCase{"offsets_naming_the_same_instants", kNoon + 300ms, "2026-03-01T17:29:50+05:30",
                   "2026-03-01T07:01:40-05:00", 99, 10},
        WindowCase{"fractions_in_the_dates_are_dropped", kNoon + 300ms, "2026-03-01T11:59:50.900Z",
                   "2026-03-01T12:01:40.900Z", 99, 10},
        WindowCase{"exactly_at_start", kNoon, "2026-03-01T12:00:00Z", "2026-03-01T12:00:30Z", 30, 0},
        WindowCase{"exactly_at_end", kNoon, "2026-03-01T11:59:00Z", "2026-03-01T12:00:00Z", 0, 60},
        WindowCase{"just_before_start", kNoon - 1ms, "2026-03-01T12:00:00Z", "2026-03-01T12:00:30Z", 0, 0},
        WindowCase{"just_after_end", kNoon + 1ms, "2026-03-01T11:59:00Z", "2026-03-01T12:00:00Z", 0, 0},
        WindowCase{"start_after_end", kNoon, "2026-03-01T12:01:00Z", "2026-03-01T11:59:00Z", 0, 0},
        WindowCase{"start_does_not_parse", kNoon, "2026-03-01 noon", "2026-03-01T12:01:00Z", 0, 0},
        WindowCase{"end_does_not_parse", kNoon, "2026-03-01T11:59:00Z", "2026-03-01T12:01:00", 0, 0},
        WindowCase{"wide_window", kNoon, "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                   static_cast<std::uint64_t>(253402300799 - k20260301T120000Z),
                   static_cast<std::uint64_t>(k20260301T120000Z + 62135596800)}),
    [](const auto& info) { return info.param.name; });

// ---- local stamps ----

using tarnwell_test::ScopedTimeZone;

struct StampCase {
  std::string name;
  std::string tz;  // POSIX form: needs no zone files
  system_clock::time_point t;
  std::string rfc3339;
  std::string display;
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class LocalStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(LocalStamp, CarriesTheLocalTimeAndItsOffset) {
  const auto& c = GetParam();
  ScopedTimeZone zone(c.tz);
  EXPECT_EQ(timer::format_rfc3339_local(c.t), c.rfc3339);
  EXPECT_EQ(timer::format_local_display(c.t), c.display);
  // What is written names the same instant again.
  EXPECT_EQ(timer::parse_rfc3339_seconds(c.rfc3339),
            std::chrono::floor<std::chrono::seconds>(c.t).time_since_epoch().count());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalStamp,
    ::testing::Values(
        StampCase{"utc_is_plus_zero_never_z", "UTC0", at(k20260301T140509Z), "2026-03-01T14:05:09+00:00",
                  "2026-03-01 14:05:09 +00:00"},
        StampCase{"east_half_hour_crosses_midnight", "<+0530>-5:30", at(k20260301T140509Z + 5 * 3600),
                  "2026-03-02T00:35:09+05:30", "2026-03-02 00:35:09 +05:30"},
        StampCase{"west", "<-03>3", at(k20260301T140509Z, 120ms), "2026-03-01T11:05:09.120-03:00",
                  "2026-03-01 11:05:09.120 -03:00"},
        StampCase{"microseconds", "<+0545>-5:45",
                  at(k20260301T140509Z) + std::chrono::microseconds(120500), "2026-03-01T19:50:09.120500+05:45",
                  "2026-03-01 19:50:09.120500 +05:45"},
        StampCase{"nanoseconds", "UTC0", at(k20260301T140509Z) + std::chrono::nanoseconds(1),
                  "2026-03-01T14:05:09.000000001+00:00", "2026-03-01 14:05:09.000000001 +00:00"}),
    [](const auto& info) { return info.param.name; });

// ---- init_timer ----

TEST(InitTimer, EveryStartOverwritesAppOpenSinceAndSaves) {
  ScopedTimeZone zone("<+0530>-5:30");
  LogRecorder logs;
  auto store = std::make_shared<MemoryStore>();
  store->set("other", "kept");
  ManualClock clock(at(k20260301T140509Z, 250ms));
  auto opener = [store]() -> Result<std::shared_ptr<store::Store>> { return std::shared_ptr<store::Store>(store); };

  ASSERT_TRUE(timer::init_timer(clock, opener).ok());
  EXPECT_EQ(store->saved(), (Json{{"other", "kept"}, {"app_open_since", "2026-03-01T19:35:09.250+05:30"}}));
  EXPECT_TRUE(logs.has("INFO tarnwell_lib::script::timer App opened at: 2026-03-01 19:35:09.250 +05:30"));

  clock.advance(std::chrono::hours(30));
  ASSERT_TRUE(timer::init_timer(clock, opener).ok());
  EXPECT_EQ(store->saved().at("app_open_since"), "2026-03-03T01:35:09.250+05:30");
}

TEST(InitTimer, StoreFailuresAreAnsweredWithTheirTexts) {
  ManualClock clock(at(k20260301T140509Z));
  auto unopenable = []() -> Result<std::shared_ptr<store::Store>> {
    return err("Permission denied (os error 13)");
  };
  auto r = timer::init_timer(clock, unopenable);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to access store: Permission denied (os error 13)");

  LogRecorder logs;
  auto store = std::make_shared<MemoryStore>();
  store->fail_saves("No space left on device (os error 28)");
  r = timer::init_timer(clock, [store]() -> Result<std::shared_ptr<store::Store>> { return std::shared_ptr<store::Store>(store); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to persist store: No space left on device (os error 28)");
  EXPECT_TRUE(logs.lines().empty()) << "no 'App opened at' after a failed save";
}

// The start-up hook's form writes the shared store.json of the process.
TEST(InitTimer, WritesTheSharedStoreFile) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(at(k20260301T140509Z));
  store::set_default_registry(std::make_shared<store::Registry>(store::Options{
      .dir = dir.path(), .secrets = std::make_shared<InMemorySecretStore>(), .timers = clock,
      .autosave_delay = 100ms, .now = {}}));
  ScopedTimeZone zone("UTC0");
  TestApp t(ManualRuntime::Mode::Inline, at(k20260301T140509Z));

  ASSERT_TRUE(timer::init_timer(t.app).ok());
  std::ifstream in(dir.path() / "store.json");
  const auto saved = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(saved.at("app_open_since"), "2026-03-01T14:05:09+00:00");
  store::set_default_registry(nullptr);
}

}  // namespace
}  // namespace tarnwell_test
