// Application information (the platform service "app").
import { invokeRaw } from './bridge'

export const APP_VERSION_OP = 'plugin:app|version'

/** The application's version from its manifest, such as "1.3.8". */
export async function appVersion(): Promise<string> {
  return String(await invokeRaw(APP_VERSION_OP, {}))
}
