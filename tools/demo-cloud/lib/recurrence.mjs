// Occurrences of a recurring session: the instants after the first one that its rule gives.
// Dates are counted in the zone the schedule was written in (a fixed UTC offset), so a series
// created as "2026-12-18 +08:00" at "3:30 PM" keeps 3:30 PM at +08:00 on every day.
import { MINUTE, DAY_MS } from './time.mjs';

const WEEKDAYS = ['SU', 'M', 'T', 'W', 'TH', 'F', 'SA'];
/** Without an end, daily and weekly series run four weeks and monthly ones six months. */
const OPEN_DAYS = 28;
const OPEN_MONTHS = 6;
/** No series grows beyond this many sessions. */
export const MAX_OCCURRENCES = 60;

// "YYYY-MM-DD" to {y, m (0-11), d}, or null.
function dateParts(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? '').trim());
  if (!m) return null;
  return { y: Number(m[1]), m: Number(m[2]) - 1, d: Number(m[3]) };
}

const daysInMonth = (y, m) => new Date(Date.UTC(y, m + 1, 0)).getUTCDate();

// The n-th (1-5) `weekday` (0 Sunday … 6 Saturday) of a month, or null when it has none.
function nthWeekday(y, m, n, weekday) {
  const first = new Date(Date.UTC(y, m, 1)).getUTCDay();
  const day = 1 + ((weekday - first + 7) % 7) + (n - 1) * 7;
  return day <= daysInMonth(y, m) ? day : null;
}

/**
 * The starts after `firstMs` of a series whose rule is `recurrence` ({frequently, start, end,
 * recurring_days, recurring_month_option, recurring_month_week_pos, recurring_month_week_day,
 * fallback_option}), counted at the UTC offset `offsetMinutes`. The first session itself is not
 * among them. Daily and weekly series end on their `end` day (inclusive); monthly ones and those
 * without an end stop at a horizon; never more than MAX_OCCURRENCES - 1 starts.
 */
export function laterOccurrences(firstMs, offsetMinutes, recurrence) {
  const rule = recurrence || {};
  const shift = offsetMinutes * MINUTE;
  const wall = new Date(firstMs + shift); // the first start's wall clock, read with UTC getters
  const timeOfDay = firstMs + shift - Date.UTC(wall.getUTCFullYear(), wall.getUTCMonth(), wall.getUTCDate());
  const at = (y, m, d) => Date.UTC(y, m, d) + timeOfDay - shift;
  const out = [];
  const push = (ms) => {
    if (ms > firstMs && out.length < MAX_OCCURRENCES - 1) out.push(ms);
  };
  const frequency = rule.frequently || 'daily';

  if (frequency === 'monthly') {
    const anchor = dateParts(rule.start) || { y: wall.getUTCFullYear(), m: wall.getUTCMonth(), d: wall.getUTCDate() };
    for (let k = 0; k <= OPEN_MONTHS; k++) {
      const y = wall.getUTCFullYear() + Math.floor((wall.getUTCMonth() + k) / 12);
      const m = (wall.getUTCMonth() + k) % 12;
      let day;
      if (rule.recurring_month_option === 'per_weekday') {
        day = nthWeekday(y, m, Number(rule.recurring_month_week_pos) || 1, Number(rule.recurring_month_week_day) || 0);
      } else if (anchor.d <= daysInMonth(y, m)) {
        day = anchor.d;
      } else {
        // 0: the month's last day; 1: skip the month; 2: the nearest date there is (also the last day).
        day = Number(rule.fallback_option) === 1 ? null : daysInMonth(y, m);
      }
      if (day !== null) push(at(y, m, day));
    }
    return out;
  }

  const end = dateParts(rule.end);
  const lastDay = end ? Date.UTC(end.y, end.m, end.d) : Date.UTC(wall.getUTCFullYear(), wall.getUTCMonth(), wall.getUTCDate() + OPEN_DAYS);
  const days = frequency === 'weekly' ? new Set((Array.isArray(rule.recurring_days) && rule.recurring_days.length ? rule.recurring_days : [WEEKDAYS[wall.getUTCDay()]]).map(String)) : null;
  for (let day = Date.UTC(wall.getUTCFullYear(), wall.getUTCMonth(), wall.getUTCDate()) + DAY_MS; day <= lastDay; day += DAY_MS) {
    const date = new Date(day);
    if (days && !days.has(WEEKDAYS[date.getUTCDay()])) continue;
    push(at(date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate()));
  }
  return out;
}
