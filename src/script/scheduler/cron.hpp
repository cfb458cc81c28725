// Six-field cron expressions, evaluated in UTC:
//
//   second minute hour day-of-month month day-of-week
//   0-59   0-59   0-23 1-31         1-12  0-7 (0 and 7 are Sunday)
//
// Each field is `*` (or `?` in the two day fields), a value, a range `a-b`, a step `*/n`, `a/n`
// (from a to the field's end) or `a-b/n`, or a comma-separated list of these. Months and days of
// the week may be named (JAN-DEC, SUN-SAT, any case). As in cron(5), when both day fields are
// restricted a day matches if either does; otherwise both must match.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnwell_lib::script::scheduler {

class CronSchedule {
 public:
  // Refuses anything but six valid fields, and expressions that match no date at all
  // ("0 0 0 30 2 *"). The error text says which field is wrong and why.
  static Result<CronSchedule> parse(std::string_view expression);

  // The first whole UTC second strictly after `after` that the expression matches; empty when
  // there is none within the next 400 years.
  std::optional<std::chrono::sys_seconds> next_after(std::chrono::system_clock::time_point after) const;

  // Whether the whole second `t` matches.
  bool matches(std::chrono::sys_seconds t) const;

  const std::string& expression() const { return expression_; }

 private:
  bool day_matches(std::chrono::year_month_day ymd) const;

  std::string expression_;
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1-31
  std::bitset<13> months_;    // 1-12
  std::bitset<7> weekdays_;   // 0 = Sunday
  bool days_restricted_ = false;
  bool weekdays_restricted_ = false;
};

}  // namespace tarnwell_lib::script::scheduler
