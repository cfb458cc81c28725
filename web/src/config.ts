// Build-time settings of the pages (base addresses and the realtime service), read from the
// VITE_* variables of the build. Tests point them at their own local servers with configure().

export interface RealtimeConfig {
  appKey: string
  cluster: string
  /** Host of the realtime service; empty uses the cluster's own host. */
  host: string
  /** Port of the realtime service; 0 uses the protocol's default. */
  port: number
  tls: boolean
  /** Protocol logging to the page console. */
  log: boolean
}

export interface AppConfig {
  /** Backend base address, without a trailing "/". */
  apiUrl: string
  /** OKR-service base address, without a trailing "/". */
  pelloryApi: string
  /** Account platform address, without a trailing "/". */
  oauthUrl: string
  /** The account platform's OAuth client identifier (public, not a secret). */
  oauthClientId: string
  /** The loopback redirect address registered with the account platform. */
  redirectUrl: string
  /** The Slack app's OAuth client identifier (public, not a secret). */
  slackClientId: string
  /** The maker's web site ("Visit us" in the title bar). */
  websiteUrl: string
  realtime: RealtimeConfig
}

const env = import.meta.env

function trimSlash(value: string | undefined): string {
  return (value ?? '').trim().replace(/\/+$/, '')
}

function flag(value: string | undefined, fallback: boolean): boolean {
  if (value === undefined || value.trim() === '') return fallback
  return /^(1|true|yes|on)$/i.test(value.trim())
}

function port(value: string | undefined): number {
  const n = Number(value)
  return Number.isInteger(n) && n > 0 && n < 65536 ? n : 0
}

export const appConfig: AppConfig = {
  apiUrl: trimSlash(env.VITE_API_URL),
  pelloryApi: trimSlash(env.VITE_PELLORY_API),
  oauthUrl: trimSlash(env.VITE_OAUTH_URL),
  oauthClientId: (env.VITE_OAUTH_CLIENT_ID ?? '').trim(),
  redirectUrl: (env.VITE_REDIRECT_URL ?? '').trim() || 'http://localhost:4000/callback',
  slackClientId: (env.VITE_SLACK_CLIENT_ID ?? '').trim(),
  websiteUrl: trimSlash(env.VITE_WEBSITE_URL) || 'https://tarnwell-app.com',
  realtime: {
    appKey: env.VITE_PUSHER_APP_KEY ?? '',
    cluster: env.VITE_PUSHER_CLUSTER || 'ap4',
    host: (env.VITE_PUSHER_HOST ?? '').trim(),
    port: port(env.VITE_PUSHER_PORT),
    tls: flag(env.VITE_PUSHER_TLS, true),
    // Protocol logging only in development builds unless asked for.
    log: flag(env.VITE_PUSHER_LOG, env.DEV === true),
  },
}

/** Replaces some settings (tests and development tools). */
export function configure(patch: Partial<Omit<AppConfig, 'realtime'>> & { realtime?: Partial<RealtimeConfig> }): void {
  const { realtime, ...rest } = patch
  for (const [key, value] of Object.entries(rest)) {
    const text = String(value ?? '').trim()
    // Addresses lose a trailing "/"; the redirect address and the client id are kept exactly.
    ;(appConfig as unknown as Record<string, unknown>)[key] =
      key === 'redirectUrl' || key === 'oauthClientId' || key === 'slackClientId' ? text : trimSlash(text)
  }
  if (realtime) Object.assign(appConfig.realtime, realtime)
}

/** The backend base address with a trailing "/", the default base of apiRequest. */
export function backendBase(): string {
  return `${appConfig.apiUrl}/`
}
