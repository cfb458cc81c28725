#include "script/scheduler/cron.hpp"

#include <array>
#include <cctype>
#include <vector>

namespace tarnwell_lib::script::scheduler {

namespace {

using namespace std::chrono;

struct FieldRules {
  const char* name;
  unsigned min;
  unsigned max;  // inclusive; day-of-week allows 7 for Sunday
  const std::array<const char*, 12>* names = nullptr;  // names[i] stands for min + i
  unsigned name_count = 0;
  bool allows_question_mark = false;
};

constexpr std::array<const char*, 12> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<const char*, 12> kWeekdayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const FieldRules kFieldRules[6] = {
    {"second", 0, 59},
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day-of-month", 1, 31, nullptr, 0, true},
    {"month", 1, 12, &kMonthNames, 12},
    {"day-of-week", 0, 7, &kWeekdayNames, 7, true},
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Result<unsigned> parse_value(const FieldRules& rules, std::string_view text) {
  const std::string where = std::string(rules.name) + " field: ";
  if (text.empty()) return err(where + "a value is missing");
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    unsigned v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return err(where + "\"" + std::string(text) + "\" is not a number");
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 1000) break;  // far out of every range; stop before it could overflow
    }
    if (v < rules.min || v > rules.max) {
      return err(where + std::string(text) + " is outside " + std::to_string(rules.min) + "-" + std::to_string(rules.max));
    }
    return v;
  }
  if (rules.names) {
    const std::string u = upper(text);
    for (unsigned i = 0; i < rules.name_count; ++i) {
      if (u == (*rules.names)[i]) return rules.min + i;
    }
  }
  return err(where + "\"" + std::string(text) + "\" is not a valid value");
}

// Sets the bits of one field; values are the field's own numbers (day-of-week 7 is folded later).
Result<void> parse_field(const FieldRules& rules, std::string_view field, std::vector<bool>& bits) {
  const std::string where = std::string(rules.name) + " field: ";
  std::size_t pos = 0;
  while (pos <= field.size()) {
    const std::size_t comma = field.find(',', pos);
    const std::string_view item = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return err(where + "empty list item in \"" + std::string(field) + "\"");

    std::string_view base = item;
    unsigned step = 1;
    bool has_step = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      if (step_text.empty() || step_text.find_first_not_of("0123456789") != std::string_view::npos || step_text.size() > 4) {
        return err(where + "\"" + std::string(step_text) + "\" is not a valid step");
      }
      step = static_cast<unsigned>(std::stoul(std::string(step_text)));
      if (step == 0) return err(where + "a step must be at least 1");
      has_step = true;
    }

    unsigned lo = 0;
    unsigned hi = 0;
    if (base == "*" || (base == "?" && rules.allows_question_mark)) {
      if (base == "?" && has_step) return err(where + "\"?\" takes no step");
      lo = rules.min;
      hi = rules.max == 7 ? 6 : rules.max;
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
      auto a = parse_value(rules, base.substr(0, dash));
      if (!a) return err(a.error());
      auto b = parse_value(rules, base.substr(dash + 1));
      if (!b) return err(b.error());
      if (*a > *b) return err(where + "the range " + std::string(base) + " runs backwards");
      lo = *a;
      hi = *b;
    } else {
      auto a = parse_value(rules, base);
      if (!a) return err(a.error());
      lo = *a;
      hi = has_step ? (rules.max == 7 ? 6 : rules.max) : *a;
    }
    for (unsigned v = lo; v <= hi; v += step) bits[v] = true;

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return ok();
}

unsigned last_day_of(unsigned month) {
  static constexpr unsigned kDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // February in a leap year
  return kDays[month];
}

}  // namespace

Result<CronSchedule> CronSchedule::parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    const std::size_t start = i;
    while (i < expression.size() && !std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    if (i > start) fields.push_back(expression.substr(start, i - start));
  }
  if (fields.size() != 6) {
    return err("expected 6 fields (second minute hour day-of-month month day-of-week), found " +
               std::to_string(fields.size()));
  }

  CronSchedule s;
  s.expression_ = std::string(expression);
  for (std::size_t f = 0; f < 6; ++f) {
    std::vector<bool> bits(64, false);
    if (auto parsed = parse_field(kFieldRules[f], fields[f], bits); !parsed) return err(parsed.error());
    switch (f) {
      case 0: for (unsigned v = 0; v < 60; ++v) s.seconds_[v] = bits[v]; break;
      case 1: for (unsigned v = 0; v < 60; ++v) s.minutes_[v] = bits[v]; break;
      case 2: for (unsigned v = 0; v < 24; ++v) s.hours_[v] = bits[v]; break;
      case 3: for (unsigned v = 1; v <= 31; ++v) s.days_[v] = bits[v]; break;
      case 4: for (unsigned v = 1; v <= 12; ++v) s.months_[v] = bits[v]; break;
      case 5:
        for (unsigned v = 0; v < 7; ++v) s.weekdays_[v] = bits[v];
        if (bits[7]) s.weekdays_[0] = true;
        break;
    }
  }
  s.days_restricted_ = fields[3][0] != '*' && fields[3][0] != '?';
  s.weekdays_restricted_ = fields[5][0] != '*' && fields[5][0] != '?';

  // With the day of week free, the chosen days must fit at least one chosen month.
  if (s.days_restricted_ && !s.weekdays_restricted_) {
    bool possible = false;
    for (unsigned m = 1; m <= 12 && !possible; ++m) {
      if (!s.months_[m]) continue;
      for (unsigned d = 1; d <= last_day_of(m) && !possible; ++d) possible = s.days_[d];
    }
    if (!possible) return err("day-of-month field: none of the chosen days occurs in the chosen months");
  }
  return s;
}

bool CronSchedule::day_matches(year_month_day ymd) const {
  const bool by_day = days_[static_cast<unsigned>(ymd.day())];
  const bool by_weekday = weekdays_[weekday(sys_days(ymd)).c_encoding()];
  if (days_restricted_ && weekdays_restricted_) return by_day || by_weekday;
  return by_day && by_weekday;
}

bool CronSchedule::matches(sys_seconds t) const {
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const auto tod = t - day;
  const auto h = static_cast<unsigned>(duration_cast<hours>(tod).count());
  const auto m = static_cast<unsigned>(duration_cast<minutes>(tod).count() % 60);
  const auto sec = static_cast<unsigned>(tod.count() % 60);
  return months_[static_cast<unsigned>(ymd.month())] && day_matches(ymd) && hours_[h] && minutes_[m] && seconds_[sec];
}

std::optional<sys_seconds> CronSchedule::next_after(system_clock::time_point after) const {
  sys_seconds t = floor<seconds>(after) + seconds{1};
  const year limit = year_month_day(floor<days>(t)).year() + years{400};
  for (;;) {
    const sys_days day = floor<days>(t);
    const year_month_day ymd(day);
    if (ymd.year() > limit) return std::nullopt;
    if (!months_[static_cast<unsigned>(ymd.month())]) {
      t = sys_days(year_month_day(ymd.year() / ymd.month() / 1) + months{1});
      continue;
    }
    if (!day_matches(ymd)) {
      t = day + days{1};
      continue;
    }
    const auto tod = t - day;
    const auto h = static_cast<unsigned>(duration_cast<hours>(tod).count());
    const auto m = static_cast<unsigned>(duration_cast<minutes>(tod).count() % 60);
    const auto sec = static_cast<unsigned>(tod.count() % 60);
    if (!hours_[h]) {
      t = day + hours{h + 1};
      continue;
    }
    if (!minutes_[m]) {
      t = day + hours{h} + minutes{m + 1};
      continue;
    }
    if (!seconds_[sec]) {
      t += seconds{1};
      continue;
    }
    return t;
  }
}

}  // namespace tarnwell_lib::script::scheduler
