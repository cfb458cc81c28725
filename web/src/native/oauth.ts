// The OAuth loopback listener (the platform service "oauth"): a small HTTP listener on a
// loopback port that answers the browser's redirect with a fixed HTML page and reports the
// request's whole address to the pages as the event `oauth://url`.
import { invokeRaw } from './bridge'

export const OAUTH_OPS = {
  start: 'plugin:oauth|start',
  cancel: 'plugin:oauth|cancel',
} as const

export const OAUTH_URL_EVENT = 'oauth://url'

export interface OAuthListenerOptions {
  /** Ports to try, in order; the first free one is taken. None: any free port. */
  ports?: number[]
  /** The HTML the listener answers every request with. */
  response?: string
}

/** Starts the listener; resolves with the port it listens on. */
export async function startOAuthListener(options: OAuthListenerOptions = {}): Promise<number> {
  const config: Record<string, unknown> = {}
  if (options.ports !== undefined) config.ports = options.ports
  if (options.response !== undefined) config.response = options.response
  return Number(await invokeRaw(OAUTH_OPS.start, { config }))
}

/** Stops the listener on that port. */
export async function cancelOAuthListener(port: number): Promise<void> {
  await invokeRaw(OAUTH_OPS.cancel, { port })
}
