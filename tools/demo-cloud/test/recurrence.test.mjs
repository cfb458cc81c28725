// Occurrences of recurring sessions: the rule's days at the first start's time of day, in the zone
// the schedule was written in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { laterOccurrences, MAX_OCCURRENCES } from '../lib/recurrence.mjs';

// "YYYY-MM-DD HH:MM" at the offset, as the instants the function answers are written back.
const wallAt = (ms, offsetMinutes) => new Date(ms + offsetMinutes * 60000).toISOString().slice(0, 16).replace('T', ' ');
const at = (text, offsetMinutes) => Date.parse(`${text.replace(' ', 'T')}:00Z`) - offsetMinutes * 60000;

test('the later starts of a series by its rule', () => {
  const cases = [
    {
      name: 'daily until the end day, inclusive, at +08:00',
      first: '2026-12-18 15:30',
      offset: 480,
      rule: { frequently: 'daily', end: '2026-12-21' },
      want: ['2026-12-19 15:30', '2026-12-20 15:30', '2026-12-21 15:30'],
    },
    {
      name: 'weekly on the chosen days (a Friday first, then Mondays and Fridays)',
      first: '2026-12-18 09:00',
      offset: -300,
      rule: { frequently: 'weekly', end: '2026-12-31', recurring_days: ['F', 'M'] },
      want: ['2026-12-21 09:00', '2026-12-25 09:00', '2026-12-28 09:00'],
    },
    {
      name: 'monthly on the 31st, moved to the last day of shorter months',
      first: '2027-01-31 10:00',
      offset: 0,
      rule: { frequently: 'monthly', start: '2027-01-31', recurring_month_option: 'exact', fallback_option: 0 },
      want: ['2027-02-28 10:00', '2027-03-31 10:00', '2027-04-30 10:00', '2027-05-31 10:00', '2027-06-30 10:00', '2027-07-31 10:00'],
    },
    {
      name: 'monthly on the 31st, skipping shorter months',
      first: '2027-01-31 10:00',
      offset: 0,
      rule: { frequently: 'monthly', start: '2027-01-31', recurring_month_option: 'exact', fallback_option: 1 },
      want: ['2027-03-31 10:00', '2027-05-31 10:00', '2027-07-31 10:00'],
    },
    {
      name: 'monthly on the second Tuesday',
      first: '2026-12-08 08:00',
      offset: 330,
      rule: { frequently: 'monthly', recurring_month_option: 'per_weekday', recurring_month_week_pos: 2, recurring_month_week_day: 2 },
      want: ['2027-01-12 08:00', '2027-02-09 08:00', '2027-03-09 08:00', '2027-04-13 08:00', '2027-05-11 08:00', '2027-06-08 08:00'],
    },
    { name: 'an end before the second day gives none', first: '2026-12-18 15:30', offset: 480, rule: { frequently: 'daily', end: '2026-12-18' }, want: [] },
  ];
  for (const c of cases) {
    const got = laterOccurrences(at(c.first, c.offset), c.offset, c.rule).map((ms) => wallAt(ms, c.offset));
    assert.deepEqual(got, c.want, c.name);
  }
});

test('a series without an end stops at its horizon and never grows past the cap', () => {
  const first = at('2026-12-18 15:30', 480);
  const open = laterOccurrences(first, 480, { frequently: 'daily' });
  assert.equal(open.length, 28);
  assert.equal(wallAt(open.at(-1), 480), '2027-01-15 15:30');
  const long = laterOccurrences(first, 480, { frequently: 'daily', end: '2030-01-01' });
  assert.equal(long.length, MAX_OCCURRENCES - 1);
});
