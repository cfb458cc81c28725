// Operating-system information (the platform service "os").
import { invokeRaw } from './bridge'

export const OS_PLATFORM_OP = 'plugin:os|platform'

/** The platform name, such as "linux" or "macos". */
export async function platform(): Promise<string> {
  return (await invokeRaw(OS_PLATFORM_OP, {})) as string
}
