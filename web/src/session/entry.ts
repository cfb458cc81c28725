// What the focus session page starts on entry: the distraction blocking and the Slack snooze.
import { invoke, logError } from '@/native'
import { SettingsStore } from '@/native'
import { toast } from '@/composables/toast'
import { STORE_FILE, type StoreSchema } from '@/settings/keys'
import { blockedHostList } from './hostList'

export const PAC_PORT = 50001
export const MITM_PORT = 50000
/** How long the toast saying that the system proxy could not be set stays: it is a long read. */
export const PROXY_FAILED_TOAST_MS = 10_000

/**
 * What the user is told when the system proxy cannot be set, so that browsers do not follow the
 * blocking: the tool's own reason (without its "** Error:" mark), which names the desktop where
 * blocking cannot work.
 */
export function proxyFailedText(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  const reason = text.replace(/^\s*\*\*\s*Error:\s*/, '').trim()
  return `Web sites are not blocked: ${reason || 'the system proxy could not be set.'}`
}

export interface Participation {
  id?: number | string
  website_blocker_enabled?: boolean
  website_blocked?: unknown
  snooze_slack?: boolean
  duration?: number
  joined_at?: string
  time_end?: string
  time_left?: number
  session_ends?: string
  [field: string]: unknown
}

/**
 * Turns blocking on for the participation's sites: an old auto-configuration server is stopped,
 * a fresh key pair made, then the auto-configuration server, the intercepting proxy and the
 * system proxy setting start together. A failure of the first step rejects; every other failure
 * is written to the console and the rest goes on. A system proxy that cannot be set is also
 * logged and shown in an error toast.
 */
export async function initiateBlocker(participation: Participation | undefined | null): Promise<void> {
  if (!participation) return
  const hosts = blockedHostList(participation.website_blocked)
  if (await invoke('is_pac_server_running')) await invoke('stop_pac_server')
  try {
    await invoke('generate_new_keypair', { domains: hosts })
  } catch (error) {
    console.error('[initiateBlocker] generate_new_keypair failed:', error)
  }
  const branches: [string, Promise<unknown>][] = [
    ['start_pac_server', invoke('start_pac_server', { port: PAC_PORT, mitmPort: MITM_PORT, blockedDomains: hosts })],
    ['start_mitm', invoke('start_mitm', { domains: hosts })],
    ['enable_proxy', invoke('disable_proxy').then(() => invoke('enable_proxy', { port: PAC_PORT }))],
  ]
  const settled = await Promise.allSettled(branches.map(([, branch]) => branch))
  settled.forEach((outcome, i) => {
    if (outcome.status !== 'rejected') return
    const name = branches[i]![0]
    console.error(`[initiateBlocker] ${name} failed:`, outcome.reason)
    if (name === 'enable_proxy') {
      // Without the system proxy no browser is sent to the blocking: say so rather than leave the
      // title bar's shield to tell.
      const message = proxyFailedText(outcome.reason)
      toast.error(message, PROXY_FAILED_TOAST_MS)
      void logError(message)
    }
  })
}

/** Sets the Slack status for the participation's length when a Slack token is stored. */
export async function snoozeSlack(participation: Participation | undefined | null): Promise<void> {
  const store = await SettingsStore.open<StoreSchema>(STORE_FILE, { autoSave: false })
  const token = await store.get('slack_access_token')
  const minutes = Number(participation?.duration ?? 0)
  if (!token || !minutes) return
  await invoke('set_presence', { duration: minutes * 60 })
}
