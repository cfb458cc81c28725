// Time formatting used in the backend's records. Wall-clock texts are written in the zone of the
// user a record is for (the `timezone` of the profile), so that they read as that user's own
// times whatever the zone of the machine showing them; without a profile zone, in this process's
// zone (the demo cloud runs on the user's machine). Instants keep their offset.
const pad = (n) => String(n).padStart(2, '0');
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

export const MINUTE = 60 * 1000;
export const DAY_MS = 24 * 3600 * 1000;

const formatters = new Map();

function formatterFor(zone) {
  if (!formatters.has(zone)) {
    let formatter = null;
    try {
      formatter = new Intl.DateTimeFormat('en-US', {
        timeZone: zone,
        hourCycle: 'h23',
        year: 'numeric',
        month: 'numeric',
        day: 'numeric',
        hour: 'numeric',
        minute: 'numeric',
        second: 'numeric',
      });
    } catch {
      // An unknown zone counts as none.
    }
    formatters.set(zone, formatter);
  }
  return formatters.get(zone);
}

/**
 * The wall clock of `ms` in the IANA zone `zone` (this process's zone without one):
 * {y, mo (1-12), d, h, mi, s, wd (0 Sunday), offset (minutes east of UTC)}.
 */
export function wallClock(ms, zone) {
  const formatter = zone ? formatterFor(zone) : null;
  if (!formatter) {
    const t = new Date(ms);
    return { y: t.getFullYear(), mo: t.getMonth() + 1, d: t.getDate(), h: t.getHours(), mi: t.getMinutes(), s: t.getSeconds(), wd: t.getDay(), offset: -t.getTimezoneOffset() };
  }
  const part = {};
  for (const { type, value } of formatter.formatToParts(new Date(ms))) part[type] = Number(value);
  const { year: y, month: mo, day: d, hour: h, minute: mi, second: s } = part;
  const asUtc = Date.UTC(y, mo - 1, d, h, mi, s);
  return { y, mo, d, h, mi, s, wd: new Date(asUtc).getUTCDay(), offset: Math.round((asUtc - Math.floor(ms / 1000) * 1000) / MINUTE) };
}

/** The instant at which a clock in `zone` reads that date and time (in an hour the clock skips, an hour off). */
export function zonedTime(y, mo, d, h = 0, mi = 0, zone) {
  if (!zone || !formatterFor(zone)) return new Date(y, mo - 1, d, h, mi).getTime();
  const asUtc = Date.UTC(y, mo - 1, d, h, mi);
  const first = asUtc - wallClock(asUtc, zone).offset * MINUTE;
  return asUtc - wallClock(first, zone).offset * MINUTE;
}

export function time12(ms, zone) {
  const w = wallClock(ms, zone);
  return `${w.h % 12 || 12}:${pad(w.mi)} ${w.h < 12 ? 'AM' : 'PM'}`;
}

export function ymd(ms, zone) {
  const w = wallClock(ms, zone);
  return `${w.y}-${pad(w.mo)}-${pad(w.d)}`;
}

/** "2026-12-19 00:10:00": the wall clock alone, as a session's start is answered. */
export function wallDateTime(ms, zone) {
  const w = wallClock(ms, zone);
  return `${ymd(ms, zone)} ${pad(w.h)}:${pad(w.mi)}:${pad(w.s)}`;
}

/** "2026-12-19T00:10:00+08:00": an instant, written with the zone's offset. */
export function localIso(ms, zone) {
  const w = wallClock(ms, zone);
  const sign = w.offset >= 0 ? '+' : '-';
  const abs = Math.abs(w.offset);
  return `${ymd(ms, zone)}T${pad(w.h)}:${pad(w.mi)}:${pad(w.s)}${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

export function utcIso(ms) {
  return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

export function displayDate(ms, zone) {
  const w = wallClock(ms, zone);
  return `${MONTHS[w.mo - 1]} ${w.d}, ${w.y}`;
}

export function displayDateTime(ms, zone) {
  return `${displayDate(ms, zone)} ${time12(ms, zone)}`;
}

export function dayOfWeek(ms, zone) {
  return DAYS[wallClock(ms, zone).wd];
}

export function startOfDay(ms, addDays = 0, zone) {
  const w = wallClock(ms, zone);
  const day = new Date(Date.UTC(w.y, w.mo - 1, w.d + addDays));
  return zonedTime(day.getUTCFullYear(), day.getUTCMonth() + 1, day.getUTCDate(), 0, 0, zone);
}

export function startOfWeek(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - d.getDay()).getTime();
}

export function startOfMonth(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), 1).getTime();
}

// "YYYY-MM-DD" to the midnight of that day in `zone` (this process's zone without one), or null.
export function parseYmd(text, zone) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || '').trim());
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (d.getMonth() !== Number(m[2]) - 1) return null;
  return zonedTime(Number(m[1]), Number(m[2]), Number(m[3]), 0, 0, zone);
}

// A session form's schedule ("YYYY-MM-DD" optionally followed by a UTC offset "+HH:MM") and
// 12-hour time ("7:05 PM") to an instant. Without an offset the day and time are read in `zone`
// (this process's zone without one).
export function parseSchedule(schedule, time, zone) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:\s+([+-])(\d{2}):(\d{2}))?\s*$/.exec(String(schedule || ''));
  const t = /^(\d{1,2}):(\d{2})\s*([AaPp][Mm])$/.exec(String(time || '').trim());
  if (!m || !t) return null;
  let hour = Number(t[1]);
  const minute = Number(t[2]);
  if (hour < 1 || hour > 12 || minute > 59) return null;
  const pm = t[3].toUpperCase() === 'PM';
  if (hour === 12) hour = 0;
  if (pm) hour += 12;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (m[4]) {
    const offset = (Number(m[5]) * 60 + Number(m[6])) * (m[4] === '-' ? -1 : 1);
    const ms = Date.UTC(y, mo - 1, d, hour, minute) - offset * MINUTE;
    return Number.isFinite(ms) ? ms : null;
  }
  const ms = zonedTime(y, mo, d, hour, minute, zone);
  return Number.isFinite(ms) ? ms : null;
}

// The UTC offset in minutes a session form's schedule was written with ("2026-12-18 +08:00"), or
// the offset of `zone` (this process's zone without one) at `ms` when it carries none.
export function scheduleOffset(schedule, ms, zone) {
  const m = /\s([+-])(\d{2}):(\d{2})\s*$/.exec(String(schedule || ''));
  if (m) return (Number(m[2]) * 60 + Number(m[3])) * (m[1] === '-' ? -1 : 1);
  return wallClock(ms, zone).offset;
}
