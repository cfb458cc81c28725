// Local-time formatting used in the backend's records (the demo cloud runs on the user's machine,
// so its local time zone is the app's).
const pad = (n) => String(n).padStart(2, '0');
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

export const MINUTE = 60 * 1000;
export const DAY_MS = 24 * 3600 * 1000;

export function time12(ms) {
  const d = new Date(ms);
  const h = d.getHours();
  return `${h % 12 || 12}:${pad(d.getMinutes())} ${h < 12 ? 'AM' : 'PM'}`;
}

export function ymd(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function localIso(ms) {
  const d = new Date(ms);
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  const abs = Math.abs(off);
  return `${ymd(ms)}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

export function utcIso(ms) {
  return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

export function displayDate(ms) {
  const d = new Date(ms);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}`;
}

export function displayDateTime(ms) {
  return `${displayDate(ms)} ${time12(ms)}`;
}

export function dayOfWeek(ms) {
  return DAYS[new Date(ms).getDay()];
}

export function startOfDay(ms, addDays = 0) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + addDays).getTime();
}

export function startOfWeek(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - d.getDay()).getTime();
}

export function startOfMonth(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), 1).getTime();
}

// "YYYY-MM-DD" to the local midnight of that day, or null.
export function parseYmd(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || '').trim());
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (d.getMonth() !== Number(m[2]) - 1) return null;
  return d.getTime();
}

// A session form's schedule ("YYYY-MM-DD" optionally followed by a UTC offset "+HH:MM") and
// 12-hour time ("7:05 PM") to an instant. Without an offset the local zone is used.
export function parseSchedule(schedule, time) {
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
  const ms = new Date(y, mo - 1, d, hour, minute).getTime();
  return Number.isFinite(ms) ? ms : null;
}

// The UTC offset in minutes a session form's schedule was written with ("2026-12-18 +08:00"), or
// the local zone's offset at `ms` when it carries none.
export function scheduleOffset(schedule, ms) {
  const m = /\s([+-])(\d{2}):(\d{2})\s*$/.exec(String(schedule || ''));
  if (m) return (Number(m[2]) * 60 + Number(m[3])) * (m[1] === '-' ? -1 : 1);
  return -new Date(ms).getTimezoneOffset();
}
