import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { installFakeFetch } from './support/fakeFetch'
import { eventually } from './support/eventually'
import { configure } from '@/config'
import { resetSettingsStoreHandle } from '@/settings/store'
import { clearToasts, toasts } from '@/composables/toast'
import { AVATAR_BAD_TYPE, AVATAR_TOO_LARGE, groupWebsites, initials, NO_WEBSITES, openingTab, visibleTabs } from '@/settings/dialogTabs'
import { useAppStates } from '@/stores/appStates'
import { useQuickStartStore } from '@/stores/quickStartStore'
import { useUserStore } from '@/stores/userStore'
import SettingsDialog from '@/components/settings/SettingsDialog.vue'
import GeneralTab from '@/components/settings/tabs/GeneralTab.vue'
import AccountTab from '@/components/settings/tabs/AccountTab.vue'
import IntegrationTab from '@/components/settings/tabs/IntegrationTab.vue'
import WebBlockerTab from '@/components/settings/tabs/WebBlockerTab.vue'
import AboutTab from '@/components/settings/tabs/AboutTab.vue'
import QuickStartSettingsDialog from '@/components/settings/QuickStartSettingsDialog.vue'

const API = 'http://127.0.0.1:9'
const USER = { name: 'ada king lovelace', email: 'ada@example.com', organizations: [{ id: 1, name: 'Org' }] }
let native: FakeNative
let http: ReturnType<typeof installFakeFetch>
let pinia: Pinia
let wrapper: VueWrapper | undefined

beforeEach(() => {
  configure({ apiUrl: API, slackClientId: '4815162342108.1123581321345' })
  pinia = createPinia()
  setActivePinia(pinia)
  resetSettingsStoreHandle()
  clearToasts()
  native = new FakeNative().install('main')
  native
    .handle('plugin:app|version', () => '1.3.8')
    .handle('plugin:updater|check', () => null)
    .handle('plugin:autostart|is_enabled', () => false)
    .handle('is_pac_server_running', () => false)
  http = installFakeFetch()
  for (const fn of ['log', 'warn', 'error'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.unstubAllGlobals()
  FakeNative.uninstall()
  document.body.innerHTML = ''
})

function mountWith<T>(component: T) {
  wrapper = mount(component as never, { global: { plugins: [pinia], stubs: { teleport: true } }, attachTo: document.body } as never) as VueWrapper
  return wrapper
}

const signIn = () => useAppStates().setUserValue(USER)
const toastTexts = () => toasts.map((entry) => `${entry.kind}: ${entry.message}`)
const tabLabels = (w: VueWrapper) => w.findAll('[data-tab-button]').map((tab) => tab.text())

describe('settings tabs', () => {
  it.each([
    [false, ['General', 'Appearance', 'About'], 'general'],
    [true, ['General', 'Account', 'Integration', 'Appearance', 'Web Blocker', 'AI Agent', 'Support', 'About'], 'support'],
  ])('signed in %s shows %j and showSupport opens %s', async (signedIn, labels, supportOpens) => {
    if (signedIn) signIn()
    const w = mountWith(SettingsDialog)
    const dialog = w.vm as unknown as { show: () => void; showSupport: () => void; close: () => void }
    dialog.showSupport()
    await flushPromises()
    expect(tabLabels(w)).toEqual(labels)
    expect(w.find('[data-dialog="settings"]').attributes('data-tab')).toBe(supportOpens)
    dialog.close()
    await flushPromises()
    expect(w.find('[data-dialog="settings"]').exists()).toBe(false)
    dialog.show()
    await flushPromises()
    expect(w.find('[data-dialog="settings"]').attributes('data-tab')).toBe('general')
  })

  it('falls back to the first tab when the open one is no longer shown after a sign-out', async () => {
    signIn()
    const w = mountWith(SettingsDialog)
    ;(w.vm as unknown as { showSupport: () => void }).showSupport()
    await flushPromises()
    useAppStates().setUserValue({})
    await flushPromises()
    expect(w.find('[data-dialog="settings"]').attributes('data-tab')).toBe('general')
    expect(openingTab(false, 'web-blocker')).toBe('general')
    expect(visibleTabs(false).map((tab) => tab.index)).toEqual([0, 3, 7])
  })

  it('keeps a clear place for the coach settings', async () => {
    signIn()
    const w = mountWith(SettingsDialog)
    ;(w.vm as unknown as { show: () => void }).show()
    await flushPromises()
    await w.find('[data-tab-button="ai-agent"]').trigger('click')
    expect(w.find('[data-settings-page="ai-agent"]').text()).toContain('AI Agent')
  })
})

describe('General tab', () => {
  it('shows the quick-start row only while signed in', async () => {
    expect(mountWith(GeneralTab).find('[data-row="quick-start"]').exists()).toBe(false)
    wrapper!.unmount()
    signIn()
    expect(mountWith(GeneralTab).find('[data-row="quick-start"]').exists()).toBe(true)
  })

  it('the quick-start switch writes quick_start.enable and keeps the other fields and the form in step', async () => {
    signIn()
    const stored = { enable: true, name: 'Morning', type: 'standard', is_public: 0, duration: 90, collaborator: ['a@b.c'], website_blocker_enabled: true, snooze_enabled: false }
    native.store().set('quick_start', stored)
    const quickStart = useQuickStartStore()
    quickStart.load(stored as never)
    const w = mountWith(GeneralTab)
    await flushPromises()
    const toggle = w.find('[data-switch="quick-start"]')
    expect(toggle.attributes('aria-checked')).toBe('true')
    await toggle.trigger('click')
    await eventually(() => expect(native.store().get('quick_start')).toEqual({ ...stored, enable: false }))
    expect(quickStart.enabled).toBe(false)
    expect(quickStart.formModel.enable).toBe(false)
    expect(toggle.attributes('aria-checked')).toBe('false')
  })

  it('the quick-start switch on an empty store writes the whole default record', async () => {
    signIn()
    const w = mountWith(GeneralTab)
    await w.find('[data-switch="quick-start"]').trigger('click')
    await eventually(() => expect(native.store().get('quick_start')).toMatchObject({ enable: true, name: 'Quick Start Session', duration: 60, is_public: 1 }))
  })

  it('Launch on Startup shows the autostart state and switches it on and off', async () => {
    let enabled = true
    native
      .handle('plugin:autostart|is_enabled', () => enabled)
      .handle('plugin:autostart|enable', () => void (enabled = true))
      .handle('plugin:autostart|disable', () => void (enabled = false))
    const w = mountWith(GeneralTab)
    const toggle = w.find('[data-switch="launch-on-startup"]')
    await eventually(() => expect(toggle.attributes('aria-checked')).toBe('true'))
    await toggle.trigger('click')
    await eventually(() => expect(enabled).toBe(false))
    expect(toggle.attributes('aria-checked')).toBe('false')
    await toggle.trigger('click')
    await eventually(() => expect(enabled).toBe(true))
    expect(toggle.attributes('aria-checked')).toBe('true')
  })

  it('a failed autostart change puts the switch back and logs it', async () => {
    native.handle('plugin:autostart|enable', () => {
      throw new Error('cannot write the autostart entry')
    })
    const w = mountWith(GeneralTab)
    await flushPromises()
    const toggle = w.find('[data-switch="launch-on-startup"]')
    await toggle.trigger('click')
    await eventually(() => expect(console.error).toHaveBeenCalledWith('Failed to toggle autostart:', expect.anything()))
    expect(toggle.attributes('aria-checked')).toBe('false')
  })

  it('usage statistics are drawn disabled with no control', () => {
    const row = mountWith(GeneralTab).find('[data-row="usage-statistics"]')
    expect(row.text()).toContain('Send usage statistics (Coming Soon)')
    expect(row.find('button').exists()).toBe(false)
  })
})

describe('Quick Start Settings dialog', () => {
  it('walks both steps and stores the form as quick_start, staying open', async () => {
    const quickStart = useQuickStartStore()
    quickStart.enabled = true
    const w = mountWith(QuickStartSettingsDialog)
    ;(w.vm as unknown as { show: () => void }).show()
    await flushPromises()
    expect(w.text()).toContain('Step 1 of 2')
    expect(w.findAll('[data-field="duration"] option').map((o) => o.text())).toEqual(
      Array.from({ length: 16 }, (_, i) => `${30 + i * 10} minutes`),
    )
    await w.find('[data-field="type-standard"]').setValue(true)
    await w.find('[data-field="visibility-private"]').setValue(true)
    await w.find('[data-field="name"]').setValue('Deep work')
    await w.find('[data-field="duration"]').setValue('120')
    await w.find('[data-action="next"]').trigger('click')
    expect(w.text()).toContain('Step 2 of 2')
    expect(w.text()).toContain('Orivel')
    const email = w.find('[data-tag-input]')
    await email.setValue('sam@example.com')
    await email.trigger('keydown', { key: 'Enter' })
    await w.find('[data-field="website-blocker"]').trigger('click')
    await w.find('[data-field="mute-notification"]').trigger('click')
    await w.find('[data-action="save"]').trigger('click')
    await eventually(() =>
      expect(native.store().get('quick_start')).toEqual({
        enable: true,
        name: 'Deep work',
        type: 'standard',
        is_public: 0,
        duration: 120,
        collaborator: ['sam@example.com'],
        website_blocker_enabled: true,
        snooze_enabled: true,
      }),
    )
    expect(native.callsOf('plugin:store|save').length).toBeGreaterThan(0)
    expect(toastTexts()).toContain('success: Changes has been saved.')
    expect(quickStart.formModel).toMatchObject({ name: 'Deep work', type: 'standard', is_public: false, duration: 120, enable: true })
    expect(w.find('[data-dialog="quick-start-settings"]').exists()).toBe(true)
  })

  it('opens at step 1 every time and Cancel leaves the form as it was', async () => {
    const quickStart = useQuickStartStore()
    quickStart.formModel.name = 'Kept'
    const w = mountWith(QuickStartSettingsDialog)
    const dialog = w.vm as unknown as { show: () => void }
    dialog.show()
    await flushPromises()
    await w.find('[data-field="name"]').setValue('Changed')
    await w.find('[data-action="next"]').trigger('click')
    await w.find('[data-action="back"]').trigger('click')
    await w.find('[data-action="cancel"]').trigger('click')
    expect(w.find('[data-dialog="quick-start-settings"]').exists()).toBe(false)
    expect(quickStart.formModel.name).toBe('Kept')
    dialog.show()
    await flushPromises()
    expect(w.find('[data-dialog="quick-start-settings"]').attributes('data-step')).toBe('1')
    expect((w.find('[data-field="name"]').element as HTMLInputElement).value).toBe('Kept')
    expect(native.store().has('quick_start')).toBe(false)
  })
})

/** A file of the given type and size without allocating the bytes. */
function fakeFile(name: string, type: string, size: number): File {
  const file = new File(['x'], name, { type })
  Object.defineProperty(file, 'size', { value: size })
  return file
}

describe('Account tab', () => {
  it('asks to log in while signed out', () => {
    expect(mountWith(AccountTab).text()).toContain('Login to continue')
  })

  it.each([
    ['a 12 MB PNG', fakeFile('big.png', 'image/png', 12 * 1024 * 1024), AVATAR_TOO_LARGE],
    ['a PNG one byte over 10 MB', fakeFile('edge.png', 'image/png', 10 * 1024 * 1024 + 1), AVATAR_TOO_LARGE],
    ['a PDF', fakeFile('doc.pdf', 'application/pdf', 1000), AVATAR_BAD_TYPE],
    ['an SVG', fakeFile('pic.svg', 'image/svg+xml', 1000), AVATAR_BAD_TYPE],
  ])('refuses %s and sends nothing', async (_case, file, message) => {
    signIn()
    const w = mountWith(AccountTab)
    await (w.vm as unknown as { upload: (f: File) => Promise<void> }).upload(file)
    await flushPromises()
    expect(w.find('[data-avatar-error]').text()).toBe(message)
    expect(http.sent).toEqual([])
  })

  it('uploads a 10 MB WebP as the field image and shows the new avatar', async () => {
    signIn()
    http.on('POST /api/v1/user/profile/avatar', { body: { data: { url: 'http://127.0.0.1:9/a.webp' } } })
    const w = mountWith(AccountTab)
    expect(w.find('[data-avatar-initials]').text()).toBe('AL')
    expect(w.find('[data-action="remove-avatar"]').attributes('disabled')).toBeDefined()
    await (w.vm as unknown as { upload: (f: File) => Promise<void> }).upload(fakeFile('me.webp', 'image/webp', 10 * 1024 * 1024))
    await flushPromises()
    expect(http.sent).toHaveLength(1)
    expect((http.sent[0]!.body as FormData).has('image')).toBe(true)
    expect(w.find('[data-avatar-error]').exists()).toBe(false)
    expect(w.find('[data-avatar]').attributes('src')).toBe('http://127.0.0.1:9/a.webp')
    expect(useUserStore().tnwUser.avatar).toBe('http://127.0.0.1:9/a.webp')
  })

  it('shows the details with "Team Member" for a user without a position', () => {
    signIn()
    const w = mountWith(AccountTab)
    expect((w.find('[data-field="name"]').element as HTMLInputElement).value).toBe(USER.name)
    expect((w.find('[data-field="email"]').element as HTMLInputElement).value).toBe(USER.email)
    expect((w.find('[data-field="role"]').element as HTMLInputElement).value).toBe('Team Member')
  })

  it.each([
    ['ada king lovelace', 'AL'],
    ['grace', 'G'],
    ['  alan   turing ', 'AT'],
    ['', ''],
    [undefined, ''],
  ])('initials of %j are %j', (name, expected) => {
    expect(initials(name)).toBe(expected)
  })
})

describe('Integration tab', () => {
  it('connects Slack with the sign-in address and turns connected on the token event', async () => {
    signIn()
    native.handle('open_slack_oauth', () => 'ok')
    const w = mountWith(IntegrationTab)
    await flushPromises()
    expect(w.find('[data-row="slack"]').attributes('data-connected')).toBe('false')
    await w.find('[data-action="slack-connect"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('open_slack_oauth').map((c) => c.args)).toEqual([
      { clientId: '4815162342108.1123581321345', redirectUri: `${API}/api/v1/callback/slack`, userScope: 'users:write' },
    ])
    native.nativeEmit('slack-token-updated', { token: 'xoxp-1' })
    await flushPromises()
    expect(w.find('[data-row="slack"]').attributes('data-connected')).toBe('true')
    expect(toastTexts()).toContain('success: Slack has been integrated')
  })

  it('a failed Slack sign-in ends the spinner and changes nothing', async () => {
    signIn()
    native.handle('open_slack_oauth', () => {
      throw new Error('no browser')
    })
    const w = mountWith(IntegrationTab)
    await flushPromises()
    await w.find('[data-action="slack-connect"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-action="slack-connect"]').attributes('aria-busy')).toBe('false')
    expect(w.find('[data-row="slack"]').attributes('data-connected')).toBe('false')
    expect(toasts).toHaveLength(0)
  })

  it('disconnects a stored token by writing null and saving', async () => {
    signIn()
    native.store().set('slack_access_token', 'xoxp-1')
    const w = mountWith(IntegrationTab)
    await eventually(() => expect(w.find('[data-row="slack"]').attributes('data-connected')).toBe('true'))
    await w.find('[data-action="slack-disconnect"]').trigger('click')
    await eventually(() => expect(w.find('[data-row="slack"]').attributes('data-connected')).toBe('false'))
    expect(native.store().get('slack_access_token')).toBeNull()
    expect(native.callsOf('plugin:store|save').length).toBeGreaterThan(0)
    expect(toastTexts()).toContain('success: Slack has been disconnected')
    expect(w.find('[data-row="teams"] button').attributes('disabled')).toBeDefined()
  })

  it('stops listening to the token event when the tab closes', async () => {
    signIn()
    const w = mountWith(IntegrationTab)
    await flushPromises()
    expect(native.listenerCount('slack-token-updated')).toBe(1)
    w.unmount()
    wrapper = undefined
    expect(native.listenerCount('slack-token-updated')).toBe(0)
  })
})

describe('Web Blocker tab', () => {
  const FETCHED = [
    { category: 'news', name: 'Zeitung', url: 'https://zeitung.example' },
    { category: 'social-media', name: 'Pics', url: 'https://pics.example' },
    { category: 'news', name: 'Almanac', url: 'https://almanac.example' },
    { category: 'odd', name: 'Thing', url: 'https://thing.example' },
  ]

  it('shows the empty text, then the fetched groups after "Update list" without reopening', async () => {
    signIn()
    http.on('GET /api/v1/settings/web-blocker', { body: { data: FETCHED } })
    const w = mountWith(WebBlockerTab)
    await flushPromises()
    expect(w.find('[data-no-websites]').text()).toBe(NO_WEBSITES)
    await w.find('[data-action="update-list"]').trigger('click')
    await eventually(() => expect(w.findAll('[data-category]')).toHaveLength(3))
    expect(w.findAll('[data-category-label]').map((l) => l.text())).toEqual(['News', 'Social Media', 'odd'])
    expect(w.findAll('[data-category-count]').map((l) => l.text())).toEqual(['2', '1', '1'])
    expect(native.store().get('websites')).toEqual(FETCHED)
    expect(native.callsOf('plugin:store|save').length).toBeGreaterThan(0)
    expect(toastTexts()).toContain('success: Website list has been updated.')
    await w.find('[data-category="news"] [data-category-toggle]').trigger('click')
    const sites = w.findAll('[data-category="news"] [data-site]')
    expect(sites.map((s) => [s.text(), s.attributes('title')])).toEqual([
      ['Almanac', 'https://almanac.example'],
      ['Zeitung', 'https://zeitung.example'],
    ])
  })

  it('keeps the stored list when the reply holds no list', async () => {
    signIn()
    native.store().set('websites', FETCHED)
    http.on('GET /api/v1/settings/web-blocker', { body: { data: null } })
    const w = mountWith(WebBlockerTab)
    await eventually(() => expect(w.findAll('[data-category]')).toHaveLength(3))
    await w.find('[data-action="update-list"]').trigger('click')
    await eventually(() => expect(console.error).toHaveBeenCalledWith('Failed to update the website list:', expect.anything()))
    expect(native.store().get('websites')).toEqual(FETCHED)
    expect(w.findAll('[data-category]')).toHaveLength(3)
    expect(toasts).toHaveLength(0)
  })

  it('groups the stored list on opening and ignores entries that are not records', () => {
    expect(groupWebsites([...FETCHED, null, 'x']).map((g) => [g.label, g.sites.map((s) => s.name)])).toEqual([
      ['News', ['Almanac', 'Zeitung']],
      ['Social Media', ['Pics']],
      ['odd', ['Thing']],
    ])
    expect(groupWebsites(undefined)).toEqual([])
  })
})

describe('About tab', () => {
  it.each([
    ['no newer release', null, 'Up to date'],
    ['a newer release', { rid: 3, version: '1.4.0', currentVersion: '1.3.8', date: null, body: null, rawJson: {} }, 'Found a new version'],
  ])('with %s shows the version and %s', async (_case, feed, text) => {
    native.handle('plugin:updater|check', () => feed)
    const w = mountWith(AboutTab)
    await flushPromises()
    expect(w.find('[data-version]').text()).toBe('Tarnwell v1.3.8')
    expect(w.find('[data-update-state]').text()).toContain(text)
    expect(w.find('[data-action="install"]').exists()).toBe(feed !== null)
  })

  it('shows the download progress while an update downloads', async () => {
    useAppStates().updateProgress = 42
    const w = mountWith(AboutTab)
    await flushPromises()
    expect(w.find('[data-update-state]').text()).toBe('downloading updates, do not close! 42%')
  })
})
