// The URL opener: opens an address in the system's default browser or mail program.
import { invokeRaw } from './bridge'

export const OPEN_URL_OP = 'plugin:opener|open_url'

/** Opens an http(s), mailto: or tel: address outside the application. */
export async function openUrl(url: string): Promise<void> {
  await invokeRaw(OPEN_URL_OP, { url })
}
