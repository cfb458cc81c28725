import { describe, expect, it } from 'vitest'
import { bucketSessions, cellView, entryTone, fetchWindow, rangeLabel, scrollTopForHour, showsToday } from '@/lobby/calendarGrid'
import { groupSessions, liveScrollTop } from '@/lobby/grouping'
import { sessionProgress } from '@/lobby/progress'
import { tagVerdict } from '@/lobby/urlTag'
import { calendarLink } from '@/sessions/calendarLink'
import { defaultStartTime } from '@/sessions/formModel'
import { secondsOfDay, spanSeconds } from '@/sessions/timeOfDay'
import type { SessionRecord } from '@/sessions/types'

// Local wall-clock times, so that the tables hold in every time zone.
const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime()
const local = (y: number, mo: number, d: number, h = 0, mi = 0) =>
  `${y}-${String(mo).padStart(2, '0')}-${String(d).padStart(2, '0')} ${String(h).padStart(2, '0')}:${String(mi).padStart(2, '0')}:00`

let nextId = 1
const session = (fields: Partial<SessionRecord>): SessionRecord => ({
  id: nextId++,
  name: 'Focus',
  type: 'drop-in',
  status: 'waiting',
  schedule: local(2026, 12, 16, 9),
  ...fields,
})

describe('list grouping', () => {
  const view = (list: SessionRecord[]) => groupSessions(list).map((group) => [group.key, group.live, group.sessions.map((s) => s.name)])

  it.each([
    [
      'ended 09:00, ongoing 10:00, waiting 11:00',
      [
        session({ name: 'B', status: 'waiting', schedule: local(2026, 12, 16, 11) }),
        session({ name: 'L', status: 'ongoing', schedule: local(2026, 12, 16, 10) }),
        session({ name: 'A', status: 'ended', schedule: local(2026, 12, 16, 9) }),
      ],
      [
        ['Dec 16, 2026 09:00 AM', false, ['A']],
        ['Live now', true, ['L']],
        ['Dec 16, 2026 11:00 AM', false, ['B']],
      ],
    ],
    [
      'ended and upcoming of one start stay apart; keys keep first appearance; all live together',
      [
        session({ name: 'e2', status: 'ended', schedule: local(2026, 12, 16, 14) }),
        session({ name: 'w1', status: 'waiting', schedule: local(2026, 12, 16, 14) }),
        session({ name: 'l1', status: 'ongoing', schedule: local(2026, 12, 16, 8) }),
        session({ name: 'e1', status: 'ended', schedule: local(2026, 12, 16, 8) }),
        session({ name: 'e3', status: 'ended', schedule: local(2026, 12, 16, 14) }),
        session({ name: 'l2', status: 'ongoing', schedule: local(2026, 12, 16, 13) }),
        session({ name: 'w2', status: 'waiting', schedule: local(2026, 12, 16, 15, 30) }),
      ],
      [
        ['Dec 16, 2026 02:00 PM', false, ['e2', 'e3']],
        ['Dec 16, 2026 08:00 AM', false, ['e1']],
        ['Live now', true, ['l1', 'l2']],
        ['Dec 16, 2026 02:00 PM', false, ['w1']],
        ['Dec 16, 2026 03:30 PM', false, ['w2']],
      ],
    ],
    ['no running session gives no live group', [session({ name: 'x', status: 'waiting' })], [['Dec 16, 2026 09:00 AM', false, ['x']]]],
    ['an empty list gives no groups', [], []],
  ])('%s', (_case, list, expected) => {
    expect(view(list)).toEqual(expected)
  })
})

describe('calendar fetch window, range and "next"', () => {
  it.each([
    ['3 days from today', at(2026, 12, 16, 9, 10), 0, 3, '2026-12-16', '2026-12-19', 'December 16 - December 18'],
    ['"next" with 3 days', at(2026, 12, 16, 9, 10), 3, 3, '2026-12-19', '2026-12-22', 'December 19 - December 21'],
    ['"previous" with 3 days', at(2026, 12, 16, 9, 10), -3, 3, '2026-12-13', '2026-12-16', 'December 13 - December 15'],
    ['5 days across the new year', at(2026, 12, 30, 23, 59), 0, 5, '2026-12-30', '2027-01-04', 'December 30 - January 3'],
    ['"next" with 5 days', at(2026, 12, 30, 0, 0), 5, 5, '2027-01-04', '2027-01-09', 'January 4 - January 8'],
    ['across the end of February', at(2028, 2, 27, 12), 0, 3, '2028-02-27', '2028-03-01', 'February 27 - February 29'],
  ])('%s', (_case, now, offset, days, dayStart, dayEnds, label) => {
    expect(fetchWindow(now, offset, days)).toEqual({ day_start: dayStart, day_ends: dayEnds })
    expect(rangeLabel(now, offset, days)).toBe(label)
  })

  it.each([
    [0, 3, true],
    [-2, 3, true],
    [-3, 3, false],
    [3, 3, false],
    [-4, 5, true],
    [-5, 5, false],
  ])('offset %i with %i days shows today: %s', (offset, days, expected) => {
    expect(showsToday(offset, days)).toBe(expected)
  })
})

describe('calendar bucketing', () => {
  const now = at(2026, 12, 16, 9, 10)

  it('puts sessions by local day and hour and drops those outside the shown days', () => {
    const list = [
      session({ name: 'yesterday', schedule: local(2026, 12, 15, 23, 30) }),
      session({ name: 'today 9', schedule: local(2026, 12, 16, 9, 0) }),
      session({ name: 'today 9:45', schedule: local(2026, 12, 16, 9, 45) }),
      session({ name: 'day 3 midnight', schedule: local(2026, 12, 18, 0, 5) }),
      session({ name: 'day 3 late', schedule: local(2026, 12, 18, 23, 59) }),
      session({ name: 'after', schedule: local(2026, 12, 19, 0, 0) }),
      session({ name: 'unreadable', schedule: 'soon' }),
    ]
    const cells = bucketSessions(list, now, 0, 3)
    const placed = cells.flatMap((hours, day) => hours.flatMap((entries, hour) => entries.map((s) => `${day}/${hour}/${s.name}`)))
    expect(placed).toEqual(['0/9/today 9', '0/9/today 9:45', '2/0/day 3 midnight', '2/23/day 3 late'])
  })

  it('an ISO start with an offset is bucketed in local time', () => {
    const start = new Date(at(2026, 12, 17, 14, 20)).toISOString()
    const cells = bucketSessions([session({ name: 'iso', schedule: start })], now, 0, 3)
    expect(cells[1]![14]!.map((s) => s.name)).toEqual(['iso'])
  })

  it.each([
    [1, 1, 0],
    [2, 2, 0],
    [3, 1, 2],
    [7, 1, 6],
  ])('a cell with %i sessions shows %i and +%i more', (count, shown, more) => {
    const entries = Array.from({ length: count }, (_, i) => session({ name: `s${i}` }))
    const view = cellView(entries)
    expect(view.shown.map((s) => s.name)).toEqual(entries.slice(0, shown).map((s) => s.name))
    expect(view.more).toBe(more)
  })

  it.each([
    ['completed by the user wins', { is_user_completed: true, status: 'ended' }, 'completed'],
    ['ongoing', { status: 'ongoing', is_public: false }, 'ongoing'],
    ['ended', { status: 'ended' }, 'ended'],
    ['waiting public (true)', { status: 'waiting', is_public: true }, 'public'],
    ['waiting public (1)', { status: 'waiting', is_public: 1 }, 'public'],
    ['waiting private (0)', { status: 'waiting', is_public: 0 }, 'private'],
  ] as const)('entry colour: %s', (_case, fields, tone) => {
    expect(entryTone(session(fields as Partial<SessionRecord>))).toBe(tone)
  })
})

describe('scroll positions', () => {
  it.each([
    ['00:30', 0, 0],
    ['01:05', 1, 0],
    ['02:00', 2, 70],
    ['09:10', 9, 560],
    ['23:59', 23, 1540],
  ])('the calendar at %s scrolls to the previous hour', (_time, hour, top) => {
    expect(scrollTopForHour(hour)).toBe(top)
  })

  it.each([
    [40, 0],
    [100, 0],
    [350, 250],
  ])('the live heading at %i px puts the list at %i px', (headingTop, top) => {
    expect(liveScrollTop(headingTop)).toBe(top)
  })
})

describe('time of day', () => {
  it.each([
    ['10:00 AM', 36_000],
    ['12:00 AM', 0],
    ['12:30 pm', 45_000],
    ['7:05 PM', 68_700],
    ['19:05', 68_700],
    ['00:00:30', 30],
    ['23:59:59', 86_399],
    ['13:00 PM', undefined],
    ['24:00', undefined],
    ['10:60', undefined],
    ['noon', undefined],
    [undefined, undefined],
  ])('%s is %s seconds after midnight', (text, seconds) => {
    expect(secondsOfDay(text)).toBe(seconds)
  })

  it.each([
    ['10:00 AM', '11:00 AM', 3_600],
    ['11:30 PM', '12:30 AM', 3_600],
    ['22:00', '01:30', 12_600],
    ['9:00 AM', '9:00 AM', 86_400],
    ['bad', '9:00 AM', undefined],
  ])('%s to %s lasts %s seconds', (start, end, seconds) => {
    expect(spanSeconds(start, end)).toBe(seconds)
  })
})

describe('ProgressBar', () => {
  const round = (p: ReturnType<typeof sessionProgress>) => ({
    first: +p.first.toFixed(2),
    middle: +p.middle.toFixed(2),
    last: +p.last.toFixed(2),
    marker: +p.marker.toFixed(2),
    segment: p.segment,
  })

  it.each([
    ['start', '10:00 AM', '11:00 AM', 0, { first: 0, middle: 0, last: 0, marker: 0, segment: 'first' }],
    ['2.5 minutes in', '10:00 AM', '11:00 AM', 150, { first: 50, middle: 0, last: 0, marker: 10, segment: 'first' }],
    ['end of the first segment', '10:00 AM', '11:00 AM', 300, { first: 100, middle: 0, last: 0, marker: 20, segment: 'middle' }],
    ['half-way through 60 minutes', '10:00 AM', '11:00 AM', 1_800, { first: 100, middle: 50, last: 0, marker: 50, segment: 'middle' }],
    ['start of the last segment', '10:00 AM', '11:00 AM', 3_300, { first: 100, middle: 100, last: 0, marker: 80, segment: 'last' }],
    ['in the last segment', '10:00 AM', '11:00 AM', 3_450, { first: 100, middle: 100, last: 50, marker: 90, segment: 'last' }],
    ['past the end', '10:00 AM', '11:00 AM', 4_000, { first: 100, middle: 100, last: 100, marker: 100, segment: 'last' }],
    ['across midnight, half-way', '11:30 PM', '12:30 AM', 1_800, { first: 100, middle: 50, last: 0, marker: 50, segment: 'middle' }],
    ['across midnight, in the last segment', '23:30', '00:30', 3_450, { first: 100, middle: 100, last: 50, marker: 90, segment: 'last' }],
    ['a 10-minute session, 6 minutes in', '9:00 AM', '9:10 AM', 360, { first: 100, middle: 100, last: 20, marker: 84, segment: 'last' }],
    ['unreadable times', 'soon', 'later', 900, { first: 0, middle: 0, last: 0, marker: 0, segment: 'first' }],
  ] as const)('%s', (_case, start, end, lapse, expected) => {
    const progress = sessionProgress(start, end, lapse)
    expect(round(progress)).toEqual(expected)
    for (const fill of [progress.first, progress.middle, progress.last, progress.marker]) {
      expect(fill).toBeGreaterThanOrEqual(0)
      expect(fill).toBeLessThanOrEqual(100)
    }
  })
})

describe('blocklist URL check', () => {
  it.each([
    ['facebook.com', [], { kind: 'add', tag: 'facebook.com' }],
    ['  news.example.org/path  ', [], { kind: 'add', tag: 'news.example.org/path', note: 'Blocking works on whole sites: "news.example.org/path" blocks all of news.example.org.' }],
    ['https://Example.com/News?id=3', [], { kind: 'add', tag: 'https://Example.com/News?id=3', note: 'Blocking works on whole sites: "https://Example.com/News?id=3" blocks all of Example.com.' }],
    ['example.com/', [], { kind: 'add', tag: 'example.com/' }],
    ['example.com:8080', [], { kind: 'add', tag: 'example.com:8080', note: 'Blocking works on whole sites: "example.com:8080" blocks all of example.com.' }],
    ['https://Example.com:443/x', [], { kind: 'add', tag: 'https://Example.com:443/x', note: 'Blocking works on whole sites: "https://Example.com:443/x" blocks all of Example.com.' }],
    ['example.com.', [], { kind: 'add', tag: 'example.com.', note: 'Blocking works on whole sites: "example.com." blocks all of example.com.' }],
    ['localhost.', [], { kind: 'invalid' }],
    ['https://www.reddit.com', [], { kind: 'add', tag: 'https://www.reddit.com' }],
    ['HTTP://x.io', [], { kind: 'add', tag: 'HTTP://x.io' }],
    ['localhost', [], { kind: 'invalid' }],
    ['ftp://files.example.com', [], { kind: 'invalid' }],
    ['not a url', [], { kind: 'invalid' }],
    ['   ', [], { kind: 'ignore' }],
    ['facebook.com', ['facebook.com'], { kind: 'ignore' }],
  ])('%j with %j', (text, tags, verdict) => {
    expect(tagVerdict(text, tags)).toEqual(verdict)
  })
})

describe('calendar link', () => {
  it('fills the compose page with the name, the fixed body and the UTC times without milliseconds', () => {
    const link = calendarLink({ name: 'Deep work & tea', utc: { start_date: '2026-12-16T09:00:00.000000Z', end_date: '2026-12-16T11:00:00+01:00' } })
    const url = new URL(link!)
    expect(url.pathname).toBe('/calendar/0/deeplink/compose')
    expect(url.search).toBe(
      '?subject=Deep%20work%20%26%20tea&body=Focus%20time%20without%20distractions&startdt=2026-12-16T09:00:00Z&enddt=2026-12-16T10:00:00Z',
    )
  })

  it.each([
    ['no utc', { name: 'x' }],
    ['an unreadable end', { name: 'x', utc: { start_date: '2026-12-16T09:00:00Z', end_date: 'later' } }],
  ])('gives no link with %s', (_case, record) => {
    expect(calendarLink(record as Pick<SessionRecord, 'name' | 'utc'>)).toBeUndefined()
  })
})

describe('default start time of a new session', () => {
  it.each([
    [at(2026, 12, 16, 19, 1), '7:10 PM'],
    [at(2026, 12, 16, 19, 10), '7:10 PM'],
    [at(2026, 12, 16, 9, 55), '10:00 AM'],
    [at(2026, 12, 16, 23, 55), '12:00 AM'],
    [at(2026, 12, 16, 0, 0), '12:00 AM'],
  ])('%s gives %s', (now, text) => {
    expect(defaultStartTime(now)).toBe(text)
  })
})
