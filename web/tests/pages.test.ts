import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import type { FakeNative } from './support/fakeNative'
import { mountWith, setUpPage, tearDownPage, type PageRig } from './support/pageRig'
import { configure } from '@/config'
import { CameraState, useAppPermission } from '@/stores/appPermission'
import { useAppStates } from '@/stores/appStates'
import { cancelSignIn, SIGN_IN_TIMEOUT_MS } from '@/auth/signIn'
import { toasts } from '@/composables/toast'
import { DEVELOPER_TEST_HOSTS } from '@/developer/sections'
import PermissionPage from '@/pages/PermissionPage.vue'
import SignInPage from '@/pages/SignInPage.vue'
import DeveloperPage from '@/pages/DeveloperPage.vue'
import AiTestPage from '@/pages/AiTestPage.vue'
import BlockedPage from '@/pages/BlockedPage.vue'
import OrganizationPicker from '@/components/titlebar/OrganizationPicker.vue'
import PellorySwitch from '@/components/settings/PellorySwitch.vue'
import { usePelloryStore } from '@/stores/pelloryStore'

let native: FakeNative
let router: PageRig['router']
let wrapper: VueWrapper | undefined
let http: PageRig['http']

async function settle(turns = 30) {
  for (let i = 0; i < turns; i++) await new Promise((resolve) => setImmediate(resolve))
  await flushPromises()
}

async function show(component: object, path: string) {
  await router.push(path)
  wrapper = mountWith(component)
  await settle()
  return wrapper
}

/** Lets promises and real I/O (crypto, the fake bridge) run until the check passes. */
async function until(check: () => void, turns = 500): Promise<void> {
  for (let i = 0; ; i++) {
    try {
      check()
      return
    } catch (error) {
      if (i >= turns) throw error
      await new Promise((resolve) => setImmediate(resolve))
    }
  }
}

const browserPages = () => native.callsOf('plugin:opener|open_url').length

const toastList = () => toasts.map((t) => [t.kind, t.message])
const text = () => document.body.textContent ?? ''

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
  ;({ native, http, router } = setUpPage({ teardown: cancelSignIn }))
  configure({ pelloryApi: 'http://127.0.0.1:10', oauthUrl: 'http://127.0.0.1:47804' })
  native
    .handle('plugin:app|version', () => '1.3.8')
    .handle('plugin:webview|clear_all_browsing_data', () => null)
    .handle('plugin:oauth|start', () => 4000)
    .handle('plugin:oauth|cancel', () => null)
    .handle('plugin:opener|open_url', () => null)
})

afterEach(async () => {
  wrapper = undefined
  await tearDownPage()
})

describe('permission page', () => {
  // No camera device here: opening one fails with NotFoundError.
  const camera = (state: 'granted' | 'denied' | 'prompt') =>
    vi.spyOn(navigator.permissions, 'query').mockResolvedValue({ state } as PermissionStatus)
  const step = (name: string) => wrapper!.find(`[data-step="${name}"]`)

  it('leaves once after 3 s when the camera check grants access and the certificate is trusted', async () => {
    camera('granted')
    useAppPermission().isCertificateInstalled = true
    await show(PermissionPage, '/permission')
    expect(step('camera').find('[data-status]').text()).toBe('Waiting for permission…')
    await vi.advanceTimersByTimeAsync(400)
    await settle()
    expect(step('camera').find('[data-status]').text()).toBe('Permission Granted')
    expect(step('camera').find('.number').attributes('data-tone')).toBe('green')
    expect(toastList()).toEqual([['success', 'All permissions granted. This page will close in 3 seconds.']])
    expect(native.store().get('is_camera_allowed')).toBe(true)

    // A second change while leaving starts no second timer.
    useAppPermission().isCertificateInstalled = false
    await settle()
    useAppPermission().isCertificateInstalled = true
    await settle()
    await vi.advanceTimersByTimeAsync(2_999)
    expect(router.currentRoute.value.path).toBe('/permission')
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(router.currentRoute.value.path).toBe('/')
    expect(toasts).toHaveLength(1)
  })

  it('stays when opened with both already fine and nothing changing', async () => {
    native.store().set('is_camera_allowed', true)
    const permission = useAppPermission()
    permission.isCameraAllowed = CameraState.Granted
    permission.isCertificateInstalled = true
    await show(PermissionPage, '/permission')
    await vi.advanceTimersByTimeAsync(5_000)
    await settle()
    expect(router.currentRoute.value.path).toBe('/permission')
    expect(toasts).toHaveLength(0)
  })

  it('a denied camera shows Retry and hides the certificate step; Retry resets and asks again', async () => {
    camera('denied')
    native.handle('reset_camera_permission', () => null)
    await show(PermissionPage, '/permission')
    await vi.advanceTimersByTimeAsync(400)
    await settle()
    expect(step('camera').find('[data-status]').text()).toBe('Blocked by the user. Retry')
    expect(step('camera').find('.number').attributes('data-tone')).toBe('red')
    expect(step('certificate').find('[data-install]').exists()).toBe(false)
    expect(step('certificate').find('[data-learn-more]').exists()).toBe(false)
    expect(step('certificate').find('.number').attributes('data-tone')).toBe('grey')

    camera('granted')
    await step('camera').find('[data-retry]').trigger('click')
    await settle()
    expect(native.callsOf('reset_camera_permission')[0]!.args).toEqual({ origin: window.location.origin })
    expect(toastList()).toEqual([['success', 'Permission reset. Re-requesting access…']])
    expect(step('camera').find('[data-status]').text()).toBe('Permission Granted')
    expect(step('certificate').find('[data-install]').exists()).toBe(true)
    expect(step('certificate').find('.number').attributes('data-tone')).toBe('blue')
  })

  it('a failed reset shows its toast and checks again', async () => {
    camera('denied')
    native.handle('reset_camera_permission', () => {
      throw new Error('tccutil missing')
    })
    await show(PermissionPage, '/permission')
    await vi.advanceTimersByTimeAsync(400)
    await settle()
    await step('camera').find('[data-retry]').trigger('click')
    await settle()
    expect(toastList()).toEqual([['error', 'Failed to reset permission']])
    expect(native.callsOf('plugin:log|log').filter((c) => c.args.message === 'camera permission (Permissions API): denied')).toHaveLength(2)
  })

  it.each([
    ['already trusted', 'OK', undefined, 'Certificate is already installed. This page will close in 3 seconds.'],
    ['installed now', 'NOT_OK', 'OK', 'Certificate installed. This page will close in 3 seconds.'],
  ])('Install when the certificate is %s leaves with its message', async (_name, check, install, message) => {
    native.store().set('is_camera_allowed', true)
    useAppPermission().isCameraAllowed = CameraState.Granted
    native.handle('check_certificate', () => check).handle('install_certificate', () => install)
    await show(PermissionPage, '/permission')
    await step('certificate').find('[data-install]').trigger('click')
    await settle()
    expect(toastList()).toEqual([['success', message]])
    expect(step('certificate').find('[data-status]').text()).toContain('Installed')
    expect(native.callsOf('install_certificate')).toHaveLength(install ? 1 : 0)
    await vi.advanceTimersByTimeAsync(3_000)
    await settle()
    expect(router.currentRoute.value.path).toBe('/')
  })

  it.each([
    ['the password prompt is cancelled', () => {
      throw new Error('User canceled the operation.')
    }],
    ['the tool answers something else', () => 'NOT_OK'],
  ])('Install when %s: error toast, "Cancelled", and Install can be pressed again', async (_name, install) => {
    native.store().set('is_camera_allowed', true)
    useAppPermission().isCameraAllowed = CameraState.Granted
    native.handle('check_certificate', () => 'NOT_OK').handle('install_certificate', install)
    await show(PermissionPage, '/permission')
    await step('certificate').find('[data-install]').trigger('click')
    await settle()
    expect(toastList()).toEqual([['error', 'Installation cancelled or Password Mismatch']])
    expect(step('certificate').find('[data-status]').text()).toContain('Cancelled')
    expect(step('certificate').find('.number').attributes('data-tone')).toBe('red')
    expect(step('certificate').find('[data-install]').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(5_000)
    expect(router.currentRoute.value.path).toBe('/permission')
  })
})

describe('sign-in page', () => {
  it('shows the default view, the status while connecting, the timeout and Try Again', async () => {
    await show(SignInPage, '/')
    expect(native.callsOf('plugin:webview|clear_all_browsing_data')).toHaveLength(1)
    expect(native.callsOf('plugin:oauth|cancel').map((c) => c.args.port)).toEqual([4000])
    expect(wrapper!.find('[data-view="default"]').text()).toContain('Sign in with your Corvane account to continue.')
    expect(wrapper!.find('[data-version]').text()).toBe('App Version Beta v1.3.8')
    expect(wrapper!.find('[data-carousel]').attributes('aria-label')).toBe('TarnwellApp Features')

    await wrapper!.find('[data-sign-in]').trigger('click')
    await until(() => expect(browserPages()).toBe(1))
    expect(wrapper!.find('[data-status="connecting"]').text()).toBe('Connecting with Corvane')

    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS)
    expect(wrapper!.find('[data-status="timeout"]').text()).toBe('Login Timeout')
    expect(text()).toContain('Please ensure your browser window is open and try again')

    await wrapper!.find('[data-try-again]').trigger('click')
    await settle()
    expect(wrapper!.find('[data-view="default"]').exists()).toBe(true)
    expect(useAppStates().isAuthenticating).toBe(false)
    expect(native.callsOf('plugin:oauth|cancel')).toHaveLength(2)
  })

  it('a sign-in that cannot start its listener goes back to the button at once, with the toast and no timeout', async () => {
    native.handle('plugin:oauth|start', () => {
      throw new Error('Failed to start OAuth listener: no free port among 4000 (Address already in use (os error 98))')
    })
    await show(SignInPage, '/')
    await wrapper!.find('[data-sign-in]').trigger('click')
    await until(() => expect(wrapper!.find('[data-view="default"]').exists()).toBe(true))
    expect(toastList()).toEqual([['error', 'Sign-in could not start: Tarnwell could not listen on port 4000. Another program may be using it.']])
    expect(browserPages()).toBe(0)
    expect(useAppStates().isAuthenticating).toBe(false)
    // The 60 s timer went with the waiting view.
    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS)
    expect(wrapper!.find('[data-view="status"]').exists()).toBe(false)
    // The next click tries again.
    native.handle('plugin:oauth|start', () => 4000)
    await wrapper!.find('[data-sign-in]').trigger('click')
    await until(() => expect(browserPages()).toBe(1))
    expect(wrapper!.find('[data-status="connecting"]').exists()).toBe(true)
  })

  it('Try Again ends the flow; the next click starts a new one with a fresh 60 s timer', async () => {
    await show(SignInPage, '/')
    await wrapper!.find('[data-sign-in]').trigger('click')
    await until(() => expect(browserPages()).toBe(1))
    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS)
    await wrapper!.find('[data-try-again]').trigger('click')
    await settle()
    await wrapper!.find('[data-sign-in]').trigger('click')
    await until(() => expect(browserPages()).toBe(2))
    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS - 1)
    expect(wrapper!.find('[data-status="connecting"]').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(wrapper!.find('[data-status="timeout"]').exists()).toBe(true)
  })

  it('shows "Please wait while signing you in" while exchanging, with the timer cancelled', async () => {
    await show(SignInPage, '/')
    await wrapper!.find('[data-sign-in]').trigger('click')
    await until(() => expect(browserPages()).toBe(1))
    useAppStates().isExchangingToken = true
    await settle()
    expect(wrapper!.find('[data-status="exchanging"]').text()).toBe('Please wait while signing you in')
    expect(text()).toContain('Getting your account information...')
    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS * 2)
    expect(wrapper!.find('[data-status="timeout"]').exists()).toBe(false)
  })

  it('Sign up opens the sign-up page in the browser', async () => {
    await show(SignInPage, '/')
    await wrapper!.find('[data-sign-up]').trigger('click')
    await until(() => expect(browserPages()).toBe(1))
    expect(native.callsOf('plugin:opener|open_url')[0]!.args.url).toBe('http://127.0.0.1:47804/signup')
  })

  it('the carousel moves on every 5 s, pauses under the pointer and follows dots, keys and drags', async () => {
    await show(SignInPage, '/')
    const active = () => wrapper!.find('[data-active="true"]').attributes('data-slide')
    expect(active()).toBe('0')
    expect(wrapper!.find('[data-slide="0"] .title').text()).toBe('1. Plan Phase')
    await vi.advanceTimersByTimeAsync(5_000)
    expect(active()).toBe('1')
    const carousel = wrapper!.find('[data-carousel]')
    await carousel.trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(15_000)
    expect(active()).toBe('1')
    await carousel.trigger('mouseleave')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(active()).toBe('0')
    await wrapper!.find('[data-dot="2"]').trigger('click')
    expect(active()).toBe('2')
    await carousel.trigger('keydown', { key: 'ArrowRight' })
    expect(active()).toBe('0')
    await carousel.trigger('pointerdown', { clientX: 200 })
    await carousel.trigger('pointerup', { clientX: 150 })
    expect(active()).toBe('1')
    await carousel.trigger('pointerdown', { clientX: 200 })
    await carousel.trigger('pointerup', { clientX: 230 })
    expect(active()).toBe('1')
  })
})

describe('developer page', () => {
  beforeEach(() => {
    native
      .handle('is_pac_server_running', () => true)
      .handle('is_mitm_server_running', () => false)
      .handle('check_proxy_status', () => true)
      .handle('get_certificate_path', () => '/data/certificates/ca.crt')
      .handle('generate_new_keypair', () => 'cached')
      .handle('start_mitm', () => null)
      .handle('stop_pac_server', () => null)
      .handle('install_certificate', () => 'OK')
  })
  const sections = () => wrapper!.findAll('[data-section]').map((s) => s.find('.section-title').text())
  const switchOf = (key: string) => wrapper!.find(`[data-item="${key}"] [role="switch"]`)

  it('searches section titles ignoring case', async () => {
    await show(DeveloperPage, '/developer')
    expect(sections()).toEqual(['Growth Loop', 'Notifications', 'Network', 'Permissions', 'Diagnostics'])
    await wrapper!.find('[data-search]').setValue('  NET ')
    expect(sections()).toEqual(['Network'])
    await wrapper!.find('[data-search]').setValue('')
    expect(sections()).toHaveLength(5)
  })

  it('shows the running parts switched on, and switching calls the blocking commands', async () => {
    await show(DeveloperPage, '/developer')
    await wrapper!.find('[data-section="network"]').trigger('click')
    expect(switchOf('enablePAC').attributes('aria-checked')).toBe('true')
    expect(switchOf('enableMITM').attributes('aria-checked')).toBe('false')
    expect(switchOf('enableProxy').attributes('aria-checked')).toBe('true')

    await switchOf('enableMITM').trigger('click')
    await settle()
    expect(native.calls.filter((c) => ['generate_new_keypair', 'start_mitm'].includes(c.cmd)).map((c) => [c.cmd, c.args])).toEqual([
      ['generate_new_keypair', { domains: [...DEVELOPER_TEST_HOSTS] }],
      ['start_mitm', { domains: [...DEVELOPER_TEST_HOSTS] }],
    ])
    await switchOf('enablePAC').trigger('click')
    await switchOf('enablePAC').trigger('click')
    await settle()
    expect(native.callsOf('start_pac_server')[0]!.args).toEqual({ port: 50001, mitmPort: 50000, blockedDomains: DEVELOPER_TEST_HOSTS.slice(0, 2) })
    // A failing call leaves the switch where the user put it.
    await switchOf('enableProxy').trigger('click')
    await settle()
    expect(switchOf('enableProxy').attributes('aria-checked')).toBe('false')
    expect(console.error).toHaveBeenCalled()
  })

  it('Install CA for Chrome opens the instructions with the certificate path', async () => {
    await show(DeveloperPage, '/developer')
    await wrapper!.find('[data-section="permission"]').trigger('click')
    await wrapper!.find('[data-item="installChromeCA"] button').trigger('click')
    await settle()
    expect(console.log).toHaveBeenCalledWith('Certificate installed successfully')
    expect(document.body.querySelector('[data-dialog="chrome-certificate"]')).not.toBeNull()
    expect(document.body.querySelector('[data-certificate-path]')!.textContent).toBe('/data/certificates/ca.crt')
  })
})

describe('coach test page', () => {
  it('with the coach disabled: Offline, input and send disabled', async () => {
    await show(AiTestPage, '/ai-test')
    expect(wrapper!.find('[data-disabled-dot]').exists()).toBe(true)
    await wrapper!.find('[data-launcher]').trigger('click')
    expect(wrapper!.find('[data-presence]').text()).toBe('Offline')
    expect(wrapper!.findAll('[data-role="assistant"]').map((m) => m.find('.bubble').text())).toEqual([
      "Hello! I'm your AI assistant. How can I help you today?",
    ])
    expect(wrapper!.find('[data-input]').attributes('disabled')).toBeDefined()
    expect(wrapper!.find('[data-send]').attributes('disabled')).toBeDefined()
  })

  it('asks the model and shows the answer or the error', async () => {
    native.store().set('ai_enabled', true)
    native.store().set('ai_active_model', 'tarnwell-tiny/tarnwell-tiny.gguf')
    const answers = ['Focus on one task.', new Error('No active model configured in store.json')]
    native.handle('ai_ask', () => {
      const next = answers.shift()
      if (next instanceof Error) throw next
      return next
    })
    await show(AiTestPage, '/ai-test')
    await wrapper!.find('[data-launcher]').trigger('click')
    expect(wrapper!.find('[data-presence]').text()).toBe('Online')
    expect(wrapper!.find('[data-model]').text()).toBe('Model: tarnwell-tiny.gguf')
    for (const prompt of ['How do I start?', 'Again']) {
      await wrapper!.find('[data-input]').setValue(prompt)
      await wrapper!.find('form').trigger('submit')
      await settle()
    }
    expect(native.callsOf('ai_ask').map((c) => c.args)).toEqual([{ prompt: 'How do I start?' }, { prompt: 'Again' }])
    expect(wrapper!.findAll('[data-role]').map((m) => m.find('.bubble').text())).toEqual([
      "Hello! I'm your AI assistant. How can I help you today?",
      'How do I start?',
      'Focus on one task.',
      'Again',
      'Error: No active model configured in store.json',
    ])
    await wrapper!.find('[data-clear]').trigger('click')
    expect(wrapper!.findAll('[data-role]')).toHaveLength(1)
  })

  it('reads the coach state again on ai-model-changed', async () => {
    await show(AiTestPage, '/ai-test')
    await wrapper!.find('[data-launcher]').trigger('click')
    native.store().set('ai_enabled', true)
    native.nativeEmit('ai-model-changed', { model: 'x' })
    await settle()
    expect(wrapper!.find('[data-presence]').text()).toBe('Online')
  })
})

describe('small pages and the organisation picker', () => {
  it('the block page says the page is blocked', async () => {
    await show(BlockedPage, '/blocked')
    expect(wrapper!.text()).toBe('This Page is blocked by Tarnwell')
  })

  it('the picker lists the organisations, the current one in bold, and picking one chooses it', async () => {
    const app = useAppStates()
    app.setUserValue({ id: 1, organizations: [{ id: 12, name: 'Northwind' }, { id: 14, name: 'Harbor' }] })
    app.setOrgValue({ id: 12, name: 'Northwind' })
    await show(OrganizationPicker, '/main')
    expect(wrapper!.find('.organization').text()).toBe('Northwind')
    await wrapper!.find('[data-org-toggle]').trigger('click')
    expect(wrapper!.find('[data-org-list] .heading').text()).toBe('Select Organization')
    expect(wrapper!.findAll('[role="option"]').map((o) => [o.text(), o.classes('current')])).toEqual([
      ['Northwind', true],
      ['Harbor', false],
    ])
    await wrapper!.findAll('[role="option"]')[1]!.trigger('click')
    await settle()
    expect(wrapper!.find('[data-org-list]').exists()).toBe(false)
    expect(app.organization).toEqual({ id: 14, name: 'Harbor' })
    expect(native.store().get('organization')).toEqual({ id: 14, name: 'Harbor' })
  })
})

describe('OKR-service switch', () => {
  const sw = () => wrapper!.find('[role="switch"]')

  it('opens with the stored value, syncs, and an unknown account switches it back off with a warning', async () => {
    native.store().set('pellory_enabled', true)
    native.store().set('pellory_ready', true)
    http.on('GET /api/user', { status: 404, body: { message: 'No such user' } })
    await show(PellorySwitch, '/main')
    expect(http.sent.filter((r) => r.path === '/api/user')).toHaveLength(1)
    expect(sw().attributes('aria-checked')).toBe('false')
    expect(native.store().get('pellory_enabled')).toBe(false)
    expect(usePelloryStore().isPelloryEnabled).toBe(false)
    expect(wrapper!.find('[data-pellory-warning]').attributes('title')).toBe('Account is not yet available in Pellory')

    http.on('GET /api/user', { body: { data: { user_id: 3, organizations: [] } } })
    await sw().trigger('click')
    await settle()
    expect(sw().attributes('aria-checked')).toBe('true')
    expect(native.store().get('pellory_enabled')).toBe(true)
    expect(native.store().get('pellory_ready')).toBe(true)
    expect(usePelloryStore()).toMatchObject({ isPelloryEnabled: true, isPelloryReady: true })
    expect(wrapper!.find('[data-pellory-warning]').exists()).toBe(false)

    await sw().trigger('click')
    await settle()
    expect(native.store().get('pellory_enabled')).toBe(false)
    expect(http.sent.filter((r) => r.path === '/api/user')).toHaveLength(2)
  })

  it('opens off without asking the OKR service when the integration is off', async () => {
    await show(PellorySwitch, '/main')
    expect(sw().attributes('aria-checked')).toBe('false')
    expect(native.store().get('pellory_enabled')).toBe(false)
    expect(http.sent).toHaveLength(0)
  })
})
