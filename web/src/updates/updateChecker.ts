// The periodic update check of a `main` or `mini` window: at once, then every 30 minutes, never
// within 5 minutes of the previous check. A found release is announced to every window with
// `update-available`; whether a session runs comes from the mark all windows share.
import { emitEventToEveryWindow } from '@/native'
import { isInSession } from '@/session/activity'
import { useAppUpdateStore, type AppUpdateStore } from './appUpdateStore'
import { checkForRelease, installAndRestart, type Release } from './release'

export const CHECK_INTERVAL_MS = 1_800_000
export const MIN_CHECK_GAP_MS = 300_000
export const UPDATE_AVAILABLE_EVENT = 'update-available'

export interface UpdateAvailable {
  version: string
  isInSession: boolean
}

export interface UpdateCheckerDeps {
  store?: AppUpdateStore
  /** Whether a focus session runs now. */
  inSession?: () => Promise<boolean>
  check?: () => Promise<Release | null>
}

interface Started {
  store: AppUpdateStore
  inSession: () => Promise<boolean>
  check: () => Promise<Release | null>
}

let interval: ReturnType<typeof setInterval> | undefined
let started: Started | undefined
let pendingRelease: Release | null = null

const TAG = '[UpdateChecker]'

export const UpdateChecker = {
  /** Starts the checks of this window (once): one now, then one every 30 minutes. */
  start(deps: UpdateCheckerDeps = {}): void {
    if (started) return
    console.warn(`${TAG} Starting — checking immediately, then every 30 min`)
    started = {
      store: deps.store ?? useAppUpdateStore(),
      inSession: deps.inSession ?? isInSession,
      check: deps.check ?? checkForRelease,
    }
    void UpdateChecker.checkInBackground()
    interval = setInterval(() => void UpdateChecker.checkInBackground(), CHECK_INTERVAL_MS)
  },

  /** Stops the checks and forgets the stores and the pending release. */
  stop(): void {
    if (interval !== undefined) clearInterval(interval)
    interval = undefined
    started = undefined
    pendingRelease = null
  },

  /** One check, unless one runs or the last one was less than 5 minutes ago. */
  async checkInBackground(): Promise<void> {
    const deps = started
    if (!deps) {
      console.warn(`${TAG} Skipping — store not initialized`)
      return
    }
    const { store } = deps
    if (store.isChecking) {
      console.warn(`${TAG} Skipping — check already in progress`)
      return
    }
    const since = Date.now() - store.lastCheckedAt
    if (since < MIN_CHECK_GAP_MS) {
      const remaining = Math.ceil((MIN_CHECK_GAP_MS - since) / 1000)
      console.warn(`${TAG} Skipping — last check was too recent (${remaining}s remaining before next check allowed)`, {
        lastCheckedAt: new Date(store.lastCheckedAt).toISOString(),
        minGap: MIN_CHECK_GAP_MS / 1000,
      })
      return
    }
    console.warn(`${TAG} Checking for updates...`)
    store.setChecking(true)
    store.setLastChecked(Date.now())
    try {
      const release = await deps.check()
      if (started !== deps) return
      if (release) {
        pendingRelease = release
        store.setPendingVersion(release.version)
        store.setLastCheckResult('update-found')
        console.warn(`${TAG} Update found: v${release.version}`)
        const payload: UpdateAvailable = { version: release.version, isInSession: await deps.inSession() }
        await emitEventToEveryWindow(UPDATE_AVAILABLE_EVENT, { ...payload }).catch((error) =>
          console.error(`${TAG} Could not announce the update:`, error),
        )
      } else {
        pendingRelease = null
        store.setPendingVersion(null)
        store.setLastCheckResult('up-to-date')
        console.warn(`${TAG} App is up to date — no update available`)
      }
    } catch (error) {
      store.setLastCheckResult('error')
      console.error(`${TAG} Check failed:`, error)
    } finally {
      store.setChecking(false)
    }
  },

  /** Installs the release the last check found (if any) with progress, then restarts. */
  async applyUpdate(): Promise<void> {
    if (!pendingRelease) return
    await installAndRestart(pendingRelease, 'Update download finished')
  },

  /** True while the checks run (tests and diagnostics). */
  get isStarted(): boolean {
    return started !== undefined
  },
}
