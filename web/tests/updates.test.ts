import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { installFakeShell, release, type FakeShell } from './support/fakeShell'
import { eventually } from './support/eventually'
import { dialog, mountRoot } from './support/mountRoot'
import { resetSettingsStoreHandle } from '@/settings/store'
import { useAppStates } from '@/stores/appStates'
import { useAppUpdateStore } from '@/updates/appUpdateStore'
import { UpdateChecker } from '@/updates/updateChecker'
import { progressFollower } from '@/updates/release'
import { downloadAndInstall } from '@/native'
import { clearToasts, toasts } from '@/composables/toast'
import UpdateDialog from '@/components/dialogs/UpdateDialog.vue'
import ClearCacheDialog from '@/components/dialogs/ClearCacheDialog.vue'

let native: FakeNative
let shell: FakeShell

beforeEach(() => {
  setActivePinia(createPinia())
  resetSettingsStoreHandle()
  clearToasts()
  native = new FakeNative().install('main')
  shell = installFakeShell(native)
  for (const fn of ['log', 'warn', 'error'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
})
afterEach(() => {
  UpdateChecker.stop()
  vi.useRealTimers()
  FakeNative.uninstall()
  document.body.innerHTML = ''
})

describe('download progress', () => {
  it.each([
    ['a known total', [{ event: 'started', contentLength: 300 }, { event: 'progress', chunkLength: 100 }, { event: 'progress', chunkLength: 99 }], 66],
    ['no total', [{ event: 'started', contentLength: null }, { event: 'progress', chunkLength: 100 }], 0],
    ['a total of 0', [{ event: 'started', contentLength: 0 }, { event: 'progress', chunkLength: 100 }], 0],
    ['more bytes than announced', [{ event: 'started', contentLength: 10 }, { event: 'progress', chunkLength: 25 }], 100],
  ] as const)('with %s sets updateProgress to %d', (_kind, events, percent) => {
    const follow = progressFollower('download finished')
    for (const event of events) follow(event as never)
    expect(useAppStates().updateProgress).toBe(percent)
  })

  it('follows only the events of its own download and stops listening afterwards', async () => {
    const seen: unknown[] = []
    native.handle('plugin:updater|download_and_install', () => {
      native.nativeEmit('updater://progress', { rid: 2, event: 'progress', chunkLength: 5 })
      native.nativeEmit('updater://progress', { rid: 1, event: 'progress', chunkLength: 7 })
      return null
    })
    await downloadAndInstall({ rid: 1 }, (event) => seen.push(event))
    expect(seen).toEqual([{ event: 'progress', chunkLength: 7 }])
    expect(native.listenerCount('updater://progress')).toBe(0)
  })
})

describe('updater window launch road', () => {
  async function launch() {
    native.install('updater')
    const root = await mountRoot('/updater/')
    return root.wrapper
  }

  it('with a newer release: downloads with progress, installs and restarts; main stays hidden', async () => {
    shell.feed = release('1.4.0', 3)
    shell.download.events = [{ event: 'started', contentLength: 200 }, { event: 'progress', chunkLength: 50 }, { event: 'finished' }]
    const wrapper = await launch()
    await eventually(() => expect(shell.restarted).toBe(1))
    expect(native.callsOf('plugin:updater|download_and_install')[0]!.args).toEqual({ rid: 3 })
    expect(console.log).toHaveBeenCalledWith('download finished')
    expect(wrapper.text()).toContain('Downloading update… 25%')
    expect(shell.windows.get('main')!.visible).toBe(false)
    expect(shell.windows.has('updater')).toBe(true)
    wrapper.unmount()
  })

  it.each([
    ['no release', () => (shell.feed = null), []],
    ['a failed download', () => ((shell.feed = release()), (shell.download.fail = 'download failed: 404')), ['Update failed: download failed: 404']],
    ['a refused signature', () => ((shell.feed = release()), (shell.download.fail = 'signature verification failed')), ['Update failed: signature verification failed']],
  ])('with %s: shows main and closes itself', async (_kind, script, errors) => {
    script()
    const wrapper = await launch()
    await eventually(() => expect(shell.windows.has('updater')).toBe(false))
    expect(shell.windows.get('main')!.visible).toBe(true)
    expect(shell.restarted).toBe(0)
    expect(native.callsOf('plugin:log|log').filter((c) => c.args.level === 'error').map((c) => c.args.message)).toEqual(errors)
    wrapper.unmount()
  })
})

describe('Updates dialog', () => {
  async function openDialog(options?: { forced?: boolean }) {
    const wrapper = mount(UpdateDialog, { attachTo: document.body })
    await (wrapper.vm as unknown as { show(o?: { forced?: boolean }): Promise<void> }).show(options)
    await flushPromises()
    return wrapper
  }

  it('shows "New version available!" from the checker without a new check', async () => {
    useAppUpdateStore().setPendingVersion('1.4.0')
    const wrapper = await openDialog()
    expect(dialog('update')!.textContent).toContain('New version available!')
    expect(native.callsOf('plugin:updater|check')).toHaveLength(0)
    expect(document.body.querySelector('.dialog-footer')?.textContent).toContain('Close')
    wrapper.unmount()
  })

  it('a failed check stays on checking and can be closed', async () => {
    shell.feed = new Error('offline')
    const wrapper = await openDialog()
    expect(dialog('update')!.textContent).toContain('Checking for updates...')
    expect(document.body.querySelector('.dialog-close')).not.toBeNull()
    wrapper.unmount()
  })

  it('a failed installation of a forced release becomes closable and can be tried again', async () => {
    shell.feed = release('1.4.0', 4)
    shell.download.fail = 'signature verification failed'
    const wrapper = await openDialog({ forced: true })
    expect(document.body.querySelector('.dialog-footer')).toBeNull()
    const install = [...document.body.querySelectorAll('button')].find((b) => b.textContent?.includes('Download and Install'))!
    install.click()
    await eventually(() => expect(dialog('update')!.textContent).toContain('The update could not be installed: signature verification failed'))
    expect(document.body.querySelector('.dialog-footer')?.textContent).toContain('Close')
    shell.download.fail = undefined
    ;[...document.body.querySelectorAll('button')].find((b) => b.textContent?.includes('Try Again'))!.click()
    await eventually(() => expect(shell.restarted).toBe(1))
    expect(native.callsOf('plugin:updater|download_and_install').map((c) => c.args.rid)).toEqual([4, 4])
    wrapper.unmount()
  })
})

describe('Clear Cache dialog', () => {
  async function openDialog(reload: () => void) {
    const wrapper = mount(ClearCacheDialog, { props: { reload }, attachTo: document.body })
    ;(wrapper.vm as unknown as { show(): void }).show()
    await flushPromises()
    return wrapper
  }
  const clearButton = () => [...document.body.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Clear Cache')!

  it('ends a running session first, then clears storage and the settings store, then reloads', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    native.store().set('corvane_access_token', 'tok')
    native.store().set('active_session_id', 8)
    window.localStorage.setItem('a', '1')
    window.sessionStorage.setItem('b', '2')
    const reload = vi.fn()
    const wrapper = await openDialog(reload)
    clearButton().click()
    await vi.advanceTimersByTimeAsync(500)
    const order = native.calls.map((c) => c.cmd).filter((c) => /stop_|disable_proxy|store\|clear/.test(c))
    expect(order).toEqual(['stop_timer', 'stop_pac_server', 'stop_mitm', 'disable_proxy', 'plugin:store|clear'])
    expect(native.storeObject()).toEqual({})
    expect(window.localStorage.length + window.sessionStorage.length).toBe(0)
    expect(toasts.map((t) => t.message)).toEqual(['Cache cleared successfully'])
    expect(reload).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(500)
    expect(reload).toHaveBeenCalledTimes(1)
    expect(dialog('clear-cache')).toBeNull()
    wrapper.unmount()
  })

  it('clears even when a leaving step fails; a store failure shows the error toast and reloads nothing', async () => {
    native.handle('stop_mitm', () => {
      throw new Error('mitm not running')
    })
    native.brokenStores.set('store.json', 'store locked')
    const reload = vi.fn()
    const wrapper = await openDialog(reload)
    clearButton().click()
    await eventually(() => expect(toasts.map((t) => t.message)).toEqual(['Failed to clear cache']))
    expect(native.callsOf('disable_proxy')).toHaveLength(1)
    expect(console.error).toHaveBeenCalledWith('Cache clear error:', expect.objectContaining({ message: 'store locked' }))
    expect(dialog('clear-cache')).not.toBeNull()
    expect(clearButton().disabled).toBe(false)
    expect(reload).not.toHaveBeenCalled()
    wrapper.unmount()
  })
})
