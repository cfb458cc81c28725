// The six-field cron evaluator: the next firing for field ranges, lists, steps, names, month and
// year ends and leap days; the two day fields together; and the expressions it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "script/scheduler/cron.hpp"

namespace {

using namespace std::chrono;
using tarnwell_lib::script::scheduler::CronSchedule;

sys_seconds at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s};
}

struct NextCase {
  const char* expr;
  system_clock::time_point after;
  sys_seconds expected;
};

TEST(CronNextFire, Table) {
  const NextCase cases[] = {
      // the daily reminders, from just before, exactly at, and just after their time
      {"0 0 9 * * *", at(2026, 3, 1, 8, 59, 59), at(2026, 3, 1, 9)},
      {"0 0 9 * * *", at(2026, 3, 1, 9), at(2026, 3, 2, 9)},
      {"0 0 9 * * *", at(2026, 3, 1, 9) + 500ms, at(2026, 3, 2, 9)},
      {"0 0 17 * * *", at(2026, 12, 31, 18), at(2027, 1, 1, 17)},
      // field ends
      {"59 59 23 * * *", at(2026, 3, 1, 23, 59, 59), at(2026, 3, 2, 23, 59, 59)},
      {"0 0 0 1 1 *", at(2026, 6, 1), at(2027, 1, 1)},
      {"0 30 23 31 12 *", at(2025, 12, 31, 23, 30), at(2026, 12, 31, 23, 30)},
      // seconds come first
      {"30 * * * * *", at(2026, 3, 1, 10, 0, 30) + 500ms, at(2026, 3, 1, 10, 1, 30)},
      {"* * * * * *", at(2026, 3, 1, 10, 0, 0) + 999ms, at(2026, 3, 1, 10, 0, 1)},
      // lists, ranges and steps
      {"*/15 * * * * *", at(2026, 3, 1, 10, 0, 7), at(2026, 3, 1, 10, 0, 15)},
      {"*/15 * * * * *", at(2026, 3, 1, 10, 0, 45), at(2026, 3, 1, 10, 1, 0)},
      {"10-20/5 * * * * *", at(2026, 3, 1, 10, 0, 12), at(2026, 3, 1, 10, 0, 15)},
      {"10-20/5 * * * * *", at(2026, 3, 1, 10, 0, 20), at(2026, 3, 1, 10, 1, 10)},
      {"40/7 * * * * *", at(2026, 3, 1, 10, 0, 54), at(2026, 3, 1, 10, 1, 40)},
      {"0 5,35 8-9 * * *", at(2026, 3, 1, 8, 35), at(2026, 3, 1, 9, 5)},
      {"0 5,35 8-9 * * *", at(2026, 3, 1, 9, 35), at(2026, 3, 2, 8, 5)},
      {"0 0 0 */10 * *", at(2026, 1, 21), at(2026, 1, 31)},
      // month ends: a day missing from a month skips the month
      {"0 0 0 31 * *", at(2026, 4, 1), at(2026, 5, 31)},
      {"0 0 0 30 * *", at(2026, 1, 30), at(2026, 3, 30)},
      // leap days, 2100 not being a leap year
      {"0 0 0 29 2 *", at(2025, 3, 1), at(2028, 2, 29)},
      {"0 0 0 29 2 *", at(2096, 2, 29), at(2104, 2, 29)},
      // names, any case
      {"0 0 0 1 jan-MAR *", at(2026, 3, 1), at(2027, 1, 1)},
      {"0 0 12 * * MON", at(2026, 3, 4), at(2026, 3, 9, 12)},  // 4 March 2026 is a Wednesday
      // 0 and 7 are both Sunday
      {"0 0 0 * * 7", at(2026, 3, 2), at(2026, 3, 8)},
      {"0 0 0 * * 0", at(2026, 3, 2), at(2026, 3, 8)},
      {"0 0 0 * * 5-7", at(2026, 3, 2), at(2026, 3, 6)},
      // both day fields restricted: either matches; one left open: both must
      {"0 0 0 15 * MON", at(2026, 3, 1), at(2026, 3, 2)},
      {"0 0 0 15 * MON", at(2026, 3, 9), at(2026, 3, 15)},
      {"0 0 0 31 2 MON", at(2026, 3, 1), at(2027, 2, 1)},
      {"0 0 0 ? * MON", at(2026, 3, 1), at(2026, 3, 2)},
      {"0 0 0 */2 * MON", at(2026, 3, 1), at(2026, 3, 9)},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::parse(c.expr);
    ASSERT_TRUE(s.ok()) << c.expr << ": " << s.error();
    auto next = s->next_after(c.after);
    ASSERT_TRUE(next.has_value()) << c.expr;
    EXPECT_EQ(*next, c.expected) << c.expr << " after " << c.after.time_since_epoch().count();
    EXPECT_TRUE(s->matches(c.expected)) << c.expr;
  }
}

TEST(CronNextFire, EveryMatchIsFoundInOrder) {
  // Walking a day second by second finds exactly the seconds that next_after steps through.
  auto s = CronSchedule::parse("*/20 0-1 9,14 * * *");
  ASSERT_TRUE(s.ok());
  int walked = 0;
  for (auto t = at(2026, 3, 1); t < at(2026, 3, 2); t += 1s) walked += s->matches(t) ? 1 : 0;
  int stepped = 0;
  for (auto t = s->next_after(at(2026, 3, 1) - 1s); t && *t < at(2026, 3, 2); t = s->next_after(*t)) ++stepped;
  EXPECT_EQ(walked, 12);
  EXPECT_EQ(stepped, walked);
}

TEST(CronParse, RefusesWithTheFieldAndTheReason) {
  struct Bad {
    const char* expr;
    const char* says;
  };
  const Bad cases[] = {
      {"0 0 9 * *", "expected 6 fields"},
      {"0 0 9 * * * *", "expected 6 fields"},
      {"", "expected 6 fields"},
      {"60 * * * * *", "second field: 60 is outside 0-59"},
      {"* 60 * * * *", "minute field: 60 is outside 0-59"},
      {"* * 24 * * *", "hour field: 24 is outside 0-23"},
      {"* * * 0 * *", "day-of-month field: 0 is outside 1-31"},
      {"* * * 32 * *", "day-of-month field: 32 is outside 1-31"},
      {"* * * * 13 *", "month field: 13 is outside 1-12"},
      {"* * * * * 8", "day-of-week field: 8 is outside 0-7"},
      {"*/0 * * * * *", "second field: a step must be at least 1"},
      {"*/ * * * * *", "second field: \"\" is not a valid step"},
      {"5-1 * * * * *", "second field: the range 5-1 runs backwards"},
      {"a * * * * *", "second field: \"a\" is not a valid value"},
      {"1x * * * * *", "second field: \"1x\" is not a number"},
      {"1,,2 * * * * *", "second field: empty list item"},
      {"? * * * * *", "second field: \"?\" is not a valid value"},
      {"* * * * FOO *", "month field: \"FOO\" is not a valid value"},
      {"* * * * * MON-", "day-of-week field: a value is missing"},
      {"99999999999999999999 * * * * *", "second field: 99999999999999999999 is outside 0-59"},
      {"0 0 0 30 2 *", "day-of-month field: none of the chosen days occurs in the chosen months"},
      {"0 0 0 31 4,6,9,11 *", "day-of-month field: none of the chosen days occurs in the chosen months"},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::parse(c.expr);
    ASSERT_FALSE(s.ok()) << c.expr;
    EXPECT_NE(s.error().find(c.says), std::string::npos) << c.expr << " -> " << s.error();
  }
}

}  // namespace
