// A profile time zone far from the machine's, for tests that hold in every machine zone.

/** A zone at least 12 hours from the machine's own at `at`. */
export function zoneApart(at: number): string {
  return -new Date(at).getTimezoneOffset() > 0 ? 'Etc/GMT+12' : 'Pacific/Kiritimati'
}

/** "YYYY-MM-DD HH:mm:ss" as a clock in `zone` reads `at`. */
export function wallIn(zone: string, at: number): string {
  return new Intl.DateTimeFormat('sv-SE', { timeZone: zone, dateStyle: 'short', timeStyle: 'medium' }).format(at)
}
