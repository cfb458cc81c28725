import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { installFakeShell, release, type FakeShell } from './support/fakeShell'
import { resetSettingsStoreHandle } from '@/settings/store'
import { useAppUpdateStore } from '@/updates/appUpdateStore'
import { CHECK_INTERVAL_MS, UpdateChecker } from '@/updates/updateChecker'
import { useAppStates } from '@/stores/appStates'
import { markSessionActive, markSessionEnded } from '@/session/activity'

const T0 = Date.UTC(2026, 2, 1, 9, 0, 0)
let native: FakeNative
let shell: FakeShell
let warn: ReturnType<typeof vi.spyOn>
let error: ReturnType<typeof vi.spyOn>
let announced: unknown[]
let announcedInMain: unknown[]

beforeEach(() => {
  vi.useFakeTimers({ now: T0 })
  setActivePinia(createPinia())
  resetSettingsStoreHandle()
  native = new FakeNative().install('mini')
  shell = installFakeShell(native)
  shell.windows.set('mini', { visible: true, maximized: false })
  announced = []
  announcedInMain = []
  native.window('mini').listen('update-available', (m) => void announced.push(m.payload))
  native.window('main').listen('update-available', (m) => void announcedInMain.push(m.payload))
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
  error = vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(() => {
  UpdateChecker.stop()
  vi.useRealTimers()
  FakeNative.uninstall()
})

const checks = () => native.callsOf('plugin:updater|check').length
const warned = (): string[] => warn.mock.calls.map((c: unknown[]) => String(c[0]))

describe('UpdateChecker timing', () => {
  it('checks at once, then every 30 minutes, and stops for good on stop()', async () => {
    UpdateChecker.start()
    UpdateChecker.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(checks()).toBe(1)
    expect(warned()[0]).toBe('[UpdateChecker] Starting — checking immediately, then every 30 min')
    expect(warned().filter((l) => l.startsWith('[UpdateChecker] Starting'))).toHaveLength(1)
    expect(useAppUpdateStore().lastCheckedAt).toBe(T0)

    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 1)
    expect(checks()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(checks()).toBe(2)
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 2)
    expect(checks()).toBe(4)

    UpdateChecker.stop()
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 3)
    expect(checks()).toBe(4)
    await UpdateChecker.checkInBackground()
    expect(warned().at(-1)).toBe('[UpdateChecker] Skipping — store not initialized')
  })

  it('a check 10 seconds after the first skips with 290 seconds remaining; after 5 minutes it runs', async () => {
    UpdateChecker.start()
    await vi.advanceTimersByTimeAsync(10_000)
    await UpdateChecker.checkInBackground()
    expect(checks()).toBe(1)
    expect(warn).toHaveBeenLastCalledWith(
      '[UpdateChecker] Skipping — last check was too recent (290s remaining before next check allowed)',
      { lastCheckedAt: new Date(T0).toISOString(), minGap: 300 },
    )
    await vi.advanceTimersByTimeAsync(289_500)
    await UpdateChecker.checkInBackground()
    expect(warned().at(-1)).toContain('(1s remaining')
    await vi.advanceTimersByTimeAsync(500)
    await UpdateChecker.checkInBackground()
    expect(checks()).toBe(2)
  })

  it('skips while a check is still running', async () => {
    let answer!: (value: unknown) => void
    native.handle('plugin:updater|check', () => new Promise((resolve) => (answer = resolve)))
    UpdateChecker.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(useAppUpdateStore().isChecking).toBe(true)
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS)
    expect(warned()).toContain('[UpdateChecker] Skipping — check already in progress')
    expect(checks()).toBe(1)
    answer(null)
    await vi.advanceTimersByTimeAsync(0)
    expect(useAppUpdateStore().isChecking).toBe(false)
  })
})

describe('UpdateChecker results', () => {
  it('a release is kept and announced; a later empty check forgets it', async () => {
    shell.feed = release('1.4.0')
    UpdateChecker.start()
    await vi.advanceTimersByTimeAsync(0)
    const store = useAppUpdateStore()
    expect(store.pendingVersion).toBe('1.4.0')
    expect(store.lastCheckResult).toBe('update-found')
    expect(warned()).toContain('[UpdateChecker] Update found: v1.4.0')
    expect(announced).toEqual([{ version: '1.4.0', isInSession: false }])
    // The mini window may not broadcast: it sends to each open window, `main` included.
    expect(announcedInMain).toEqual(announced)

    shell.feed = null
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS)
    expect(store.pendingVersion).toBeNull()
    expect(store.lastCheckResult).toBe('up-to-date')
    expect(warned()).toContain('[UpdateChecker] App is up to date — no update available')
    await UpdateChecker.applyUpdate()
    expect(native.callsOf('plugin:updater|download_and_install')).toHaveLength(0)
  })

  it('announces isInSession from the mark every window shares, so the mini window holds the install back', async () => {
    await markSessionActive(42)
    shell.feed = release('1.4.0')
    UpdateChecker.start()
    await vi.advanceTimersByTimeAsync(0)
    await markSessionEnded()
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS)
    expect(announced).toEqual([
      { version: '1.4.0', isInSession: true },
      { version: '1.4.0', isInSession: false },
    ])
  })

  it('a failed check is an error result and the next one comes with the interval', async () => {
    shell.feed = new Error('error sending request: connection refused')
    UpdateChecker.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(useAppUpdateStore().lastCheckResult).toBe('error')
    expect(useAppUpdateStore().isChecking).toBe(false)
    expect(error).toHaveBeenCalledWith('[UpdateChecker] Check failed:', expect.objectContaining({ message: 'error sending request: connection refused' }))
    shell.feed = null
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS)
    expect(useAppUpdateStore().lastCheckResult).toBe('up-to-date')
  })

  it('applyUpdate installs the pending release with progress and restarts', async () => {
    shell.feed = release('1.4.0', 9)
    shell.download.events = [
      { event: 'started', contentLength: 1000 },
      { event: 'progress', chunkLength: 333 },
      { event: 'progress', chunkLength: 334 },
      { event: 'finished' },
    ]
    UpdateChecker.start()
    await vi.advanceTimersByTimeAsync(0)
    void UpdateChecker.applyUpdate()
    await vi.advanceTimersByTimeAsync(0)
    expect(native.callsOf('plugin:updater|download_and_install')[0]!.args).toEqual({ rid: 9 })
    expect(useAppStates().updateProgress).toBe(66)
    expect(console.log).toHaveBeenCalledWith('Update download finished')
    expect(shell.restarted).toBe(1)
  })
})
