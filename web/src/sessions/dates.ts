// The pages' date library, with the plug-ins the session pages need: strict parsing of fixed
// formats and UTC output.
import dayjs from 'dayjs'
import customParseFormat from 'dayjs/plugin/customParseFormat'
import utc from 'dayjs/plugin/utc'

dayjs.extend(customParseFormat)
dayjs.extend(utc)

export { dayjs }
export type { Dayjs } from 'dayjs'

/** Date values of the session filters and the calendar window. */
export const DAY_FORMAT = 'YYYY-MM-DD'

/** Today's local date as "YYYY-MM-DD". */
export function today(now: number = Date.now()): string {
  return dayjs(now).format(DAY_FORMAT)
}
