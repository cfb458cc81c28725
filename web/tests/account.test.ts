import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import type { FakeNative } from './support/fakeNative'
import { installFakeShell, release, type FakeShell } from './support/fakeShell'
import { installFakeXhr, type FakeXhr } from './support/fakeXhr'
import { API, mountWith, setUpPage, tearDownPage, unmountPage, type PageRig } from './support/pageRig'
import { useAppStates } from '@/stores/appStates'
import { useUserStore } from '@/stores/userStore'
import { useNotificationStore } from '@/stores/notificationStore'
import { toasts } from '@/composables/toast'
import { TIMEZONES } from '@/account/timezones'
import InviteFriend from '@/components/invite/InviteFriend.vue'

let native: FakeNative
let shell: FakeShell
let router: PageRig['router']
let wrapper: VueWrapper | undefined
let http: PageRig['http']
let AccountPage: object

beforeAll(async () => {
  AccountPage = (await import('@/pages/AccountPage.vue')).default
}, 60_000)

async function settle(turns = 20) {
  for (let i = 0; i < turns; i++) await new Promise((resolve) => setImmediate(resolve))
  await flushPromises()
}

const toastList = () => toasts.map((t) => [t.kind, t.message])
const text = () => document.body.textContent ?? ''
const q = <T extends Element = HTMLElement>(selector: string) => document.body.querySelector<T>(selector)
const click = async (selector: string) => {
  const element = q(selector)
  if (!element) throw new Error(`nothing matches ${selector}`)
  element.dispatchEvent(new MouseEvent('click', { bubbles: true }))
  await settle()
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
  ;({ native, http, router } = setUpPage())
  shell = installFakeShell(native)
})

afterEach(async () => {
  wrapper = undefined
  await tearDownPage()
})

describe('invite dialog', () => {
  type Reminder = { type?: unknown; days?: unknown }
  let scheduled: { args: Record<string, unknown>; storedAtCall: Reminder }[]

  async function openInvite() {
    http.on('GET /api/v1/referral', { body: { data: { referral_code: 'ABC123' } } })
    scheduled = []
    native.handle('schedule_invite_reminder', (args) => {
      const store = native.store()
      scheduled.push({ args, storedAtCall: { type: store.get('invite_reminder_type'), days: store.get('invite_reminder_days') } })
      return args.reminderType === 'no-remind' ? 'No reminder scheduled' : 'scheduled'
    })
    wrapper = mountWith(InviteFriend)
    await (wrapper.vm as unknown as { show(): Promise<void> }).show()
    await settle()
    expect(q('[data-dialog="invite"]')).not.toBeNull()
  }

  const pickDays = async (days: number) => {
    const select = q<HTMLSelectElement>('[data-field="days"]')!
    select.value = String(days)
    select.dispatchEvent(new Event('change'))
    await settle()
  }
  const choose = async (choice: string) => {
    const radio = q<HTMLInputElement>(`[data-choice="${choice}"]`)!
    radio.checked = true
    radio.dispatchEvent(new Event('change'))
    await settle()
  }
  const key = async (name: string) => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: name }))
    await settle()
  }

  // How the dialog ends → what is stored and what the native reminder is asked for.
  const CASES: [string, () => Promise<void>, Reminder, Record<string, unknown>][] = [
    ['Done with "remind" and 6 days', async () => { await pickDays(6); await click('[data-action="done"]') }, { type: 'remind', days: 6 }, { reminderType: 'remind', days: 6 }],
    ['Done with "remind" and the first 3 days', () => click('[data-action="done"]'), { type: 'remind', days: 3 }, { reminderType: 'remind', days: 3 }],
    ['Done with "Don\'t remind me"', async () => { await pickDays(14); await choose('no-remind'); await click('[data-action="done"]') }, { type: 'no-remind', days: 14 }, { reminderType: 'no-remind', days: null }],
    ['the close button', () => click('[data-action="close"]'), { type: 'no-action' }, { reminderType: 'no-action', days: null }],
    ['a click outside', () => click('[data-invite-backdrop]'), { type: 'no-action' }, { reminderType: 'no-action', days: null }],
    ['Escape', () => key('Escape'), { type: 'no-action' }, { reminderType: 'no-action', days: null }],
  ]

  it.each(CASES)('%s: stores the choice, then schedules it once and closes', async (_name, end, stored, call) => {
    await openInvite()
    await end()
    const store = native.storeObject()
    expect({ type: store.invite_reminder_type, days: store.invite_reminder_days }).toEqual(stored)
    expect(scheduled).toEqual([{ args: call, storedAtCall: stored }])
    // Written on a handle without automatic saving, then saved.
    expect(native.callsOf('plugin:store|load').map((c) => c.args.autoSave)).toEqual([false])
    expect(native.callsOf('plugin:store|save')).toHaveLength(1)
    expect(q('[data-dialog="invite"]')).toBeNull()
  })

  it('"Don\'t remind me" makes the day list unusable', async () => {
    await openInvite()
    expect(q<HTMLSelectElement>('[data-field="days"]')!.disabled).toBe(false)
    await choose('no-remind')
    expect(q<HTMLSelectElement>('[data-field="days"]')!.disabled).toBe(true)
    expect([...q<HTMLSelectElement>('[data-field="days"]')!.options].map((o) => o.value)).toEqual(['3', '6', '14', '30'])
  })

  it('a failed referral request leaves the dialog closed', async () => {
    http.on('GET /api/v1/referral', { status: 500, body: {} })
    wrapper = mountWith(InviteFriend)
    await (wrapper.vm as unknown as { show(): Promise<void> }).show()
    await settle()
    expect(q('[data-dialog="invite"]')).toBeNull()
  })

  it('shows the referral link and copies it; a refused copy says so', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'))
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
    await openInvite()
    expect(q<HTMLInputElement>('[data-field="referral-link"]')!.value).toBe(`${API}/referral/ABC123`)
    await click('[data-action="copy"]')
    expect(writeText).toHaveBeenCalledWith(`${API}/referral/ABC123`)
    await click('[data-action="copy"]')
    expect(toastList()).toEqual([
      ['success', 'Link copied to clipboard!'],
      ['error', 'Failed to copy link'],
    ])
    expect(console.error).toHaveBeenCalledWith('Failed to copy link:', expect.any(Error))
  })

  it('Enter adds addresses; Send Invite sends the list and keeps it, on success and on failure', async () => {
    await openInvite()
    const send = () => q<HTMLButtonElement>('[data-action="send"]')!
    expect(send().disabled).toBe(true)
    const field = q<HTMLInputElement>('[data-field="email"]')!
    for (const address of [' ada@example.com ', 'bob@example.com', 'ada@example.com', '  ']) {
      field.value = address
      field.dispatchEvent(new Event('input'))
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
      await settle()
    }
    expect([...document.body.querySelectorAll('[data-email]')].map((e) => e.textContent!.replace('×', '').trim())).toEqual([
      'ada@example.com',
      'bob@example.com',
    ])
    http.on('POST /api/v1/referral/invite', { body: {} }, { status: 422, body: { message: 'bad' } })
    await click('[data-action="send"]')
    await click('[data-action="send"]')
    expect(http.sent.filter((r) => r.path === '/api/v1/referral/invite').map((r) => r.body)).toEqual([
      { emails: ['ada@example.com', 'bob@example.com'] },
      { emails: ['ada@example.com', 'bob@example.com'] },
    ])
    expect(toastList()).toEqual([
      ['success', 'Invites sent successfully!'],
      ['error', 'Failed to send invites'],
    ])
    expect(document.body.querySelectorAll('[data-email]')).toHaveLength(2)
    expect(q('[data-dialog="invite"]')).not.toBeNull()
    // Done empties the list.
    await click('[data-action="done"]')
    await (wrapper!.vm as unknown as { show(): Promise<void> }).show()
    await settle()
    expect(document.body.querySelectorAll('[data-email]')).toHaveLength(0)
  })

  it('a failed schedule still closes after storing the choice', async () => {
    await openInvite()
    native.handle('schedule_invite_reminder', () => {
      throw new Error('Unknown reminder type: remind')
    })
    await click('[data-action="done"]')
    expect(native.storeObject().invite_reminder_type).toBe('remind')
    expect(console.error).toHaveBeenCalledWith('Failed to schedule reminder:', expect.anything())
    expect(q('[data-dialog="invite"]')).toBeNull()
  })
})

describe('account page', () => {
  async function showAccount(user: Record<string, unknown>, backendUser: Record<string, unknown> = {}) {
    useAppStates().setUserValue(user)
    useAppStates().setAuthToken('tok')
    useUserStore().tnwUser = backendUser
    await router.push('/account')
    wrapper = mountWith(AccountPage)
    await settle()
    return wrapper
  }
  const ADA = { given_name: 'Ada', family_name: 'Lovelace', email: 'ada@example.com' }

  it('header: the name joined by a blank, "Team Member" without a position; the profile fields', async () => {
    await showAccount(ADA)
    expect(q('[data-header-name]')!.textContent).toBe('Ada Lovelace')
    expect(q('[data-header-position]')!.textContent).toBe('Team Member')
    for (const label of ['Profile Information', 'First Name', 'Middle Name', 'Last Name', 'Name Name', 'Work Email', 'Personal Email', 'Change Password']) {
      expect(text()).toContain(label)
    }
    expect(q('[data-field="email"]')!.textContent).toBe('ada@example.com')
    unmountPage()
    wrapper = undefined
    document.body.innerHTML = ''
    await showAccount({ ...ADA, position: 'Engineer' })
    expect(q('[data-header-position]')!.textContent).toBe('Engineer')
  })

  describe('time zone', () => {
    const select = () => q<HTMLSelectElement>('[data-field="timezone"]')!

    it('lists the zones in order and shows the default without a stored one', async () => {
      await showAccount(ADA)
      expect([...select().options].map((o) => [o.textContent, o.value])).toEqual(TIMEZONES.map((z) => [z.label, z.value]))
      expect(select().value).toBe('Asia/Manila')
    })

    it('a stored zone outside the list selects nothing and is kept', async () => {
      await showAccount(ADA, { timezone: 'Europe/Paris' })
      expect(select().selectedIndex).toBe(-1)
      expect(useUserStore().tnwUser.timezone).toBe('Europe/Paris')
      expect(http.sent).toHaveLength(0)
    })

    it('a change is posted and confirmed; a failed one shows nothing and keeps the choice', async () => {
      await showAccount(ADA, { timezone: 'Asia/Tokyo' })
      expect(select().value).toBe('Asia/Tokyo')
      http.on('POST /api/v1/user/profile', { body: {} }, { status: 500, body: {} })
      select().value = 'Europe/Berlin'
      select().dispatchEvent(new Event('change'))
      await settle()
      expect(useUserStore().tnwUser.timezone).toBe('Europe/Berlin')
      expect(toastList()).toEqual([['plain', 'Changes has been saved.']])
      select().value = 'Asia/Dubai'
      select().dispatchEvent(new Event('change'))
      await settle()
      expect(http.sent.map((r) => r.body)).toEqual([{ timezone: 'Europe/Berlin' }, { timezone: 'Asia/Dubai' }])
      expect(toastList()).toHaveLength(1)
      expect(select().value).toBe('Asia/Dubai')
      expect(useUserStore().tnwUser.timezone).toBe('Europe/Berlin')
    })
  })

  describe('avatar upload', () => {
    let xhr: typeof FakeXhr
    beforeEach(() => {
      xhr = installFakeXhr()
      vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:preview', revokeObjectURL: () => {} }))
    })

    async function choose() {
      const input = q<HTMLInputElement>('[data-avatar-input]')!
      const file = new File(['png'], 'me.png', { type: 'image/png' })
      Object.defineProperty(input, 'files', { configurable: true, value: [file] })
      input.dispatchEvent(new Event('change'))
      await settle()
      return file
    }
    const picture = () => q<HTMLImageElement>('[data-avatar-picture]')!.getAttribute('src')

    it('sends the file with the token, shows the percent, and takes the new address', async () => {
      await showAccount(ADA, { avatar: 'https://cdn.example/old.png' })
      const file = await choose()
      const request = xhr.sent[0]!
      expect([request.method, request.url]).toEqual(['POST', `${API}/api/v1/user/profile/avatar`])
      expect(request.headers).toMatchObject({ Authorization: 'Bearer tok', Accept: 'application/json' })
      expect(request.body!.get('file')).toStrictEqual(file)
      expect(picture()).toBe('blob:preview')
      request.progress(1, 3)
      await settle()
      expect(q('[data-upload-progress]')!.textContent).toContain('33%')
      expect(q('[data-upload-progress]')!.textContent).toContain('Uploading...')
      request.reply(200, 'OK', { data: { url: 'https://cdn.example/new.png' } })
      await settle()
      expect(q('[data-upload-progress]')).toBeNull()
      expect(picture()).toBe('https://cdn.example/new.png')
      expect(useUserStore().tnwUser.avatar).toBe('https://cdn.example/new.png')
      expect(toastList()).toEqual([['success', 'File has been uploaded successfully.']])
      expect(q<HTMLInputElement>('[data-avatar-input]')!.value).toBe('')
    })

    it.each([
      ['status 413', (r: FakeXhr) => r.reply(413, 'Payload Too Large', { message: 'too large' }), 'Payload Too Large'],
      ['an error status without a status text', (r: FakeXhr) => r.reply(500, '', null), 'Upload failed'],
      ['a network failure', (r: FakeXhr) => r.fail(), 'Upload failed'],
    ])('%s: no success toast, the error shown, the old picture back', async (_name, answer, message) => {
      await showAccount(ADA, { avatar: 'https://cdn.example/old.png' })
      await choose()
      answer(xhr.sent[0]!)
      await settle()
      expect(toastList()).toEqual([])
      expect(q('[role="alert"]')!.textContent).toBe(message)
      expect(picture()).toBe('https://cdn.example/old.png')
      expect(useUserStore().tnwUser.avatar).toBe('https://cdn.example/old.png')
    })
  })

  describe('notifications', () => {
    const RECORDS = [
      { category: 'user_session_invite', context: 'Bob invited you', created_at: '2 hours ago', session_id: 41 },
      { category: 'system_update', context: 'Version 1.4.0 is out', created_at: 'yesterday' },
      { category: 'user_session_start', context: 'Standup started', created_at: 'today' },
      { category: 'user_notification', context: 'Session deleted', created_at: 'never shown' },
      { category: 'something_else', context: 'hidden' },
    ]
    async function openTab(records: unknown[]) {
      http.on('GET /api/v1/notifications', { body: { data: records } })
      await showAccount(ADA)
      await click('[data-tab-button="notifications"]')
    }
    const dialogButton = (action: string) => q<HTMLButtonElement>(`[role="dialog"] [data-action="${action}"]`)

    it('fetches on opening and shows one row per known category, newest first, live inserts on top', async () => {
      await openTab(RECORDS)
      const rows = [...document.body.querySelectorAll('[data-notification]')]
      expect(rows).toHaveLength(5)
      expect(rows.map((row) => row.firstElementChild?.getAttribute('data-row') ?? '')).toEqual([
        'user_session_invite',
        'system_update',
        'user_session_start',
        'user_notification',
        '',
      ])
      expect(rows[0]!.textContent).toContain('2 hours ago')
      expect(rows[3]!.textContent).not.toContain('never shown')
      expect(rows[4]!.textContent).toBe('')
      useNotificationStore().insert({ category: 'user_session_start', context: 'Pushed just now', created_at: 'now' })
      await settle()
      expect(document.body.querySelector('[data-notification]')!.textContent).toContain('Pushed just now')
    })

    it('an empty list says so', async () => {
      await openTab([])
      expect(q('[data-empty]')!.textContent).toContain('No records found at the moment. Please try again later.')
    })

    it('a failed accept leaves the confirmation usable; the next try books and closes it', async () => {
      await openTab(RECORDS)
      http.on('PUT /api/v1/sessions/41/book', { status: 500, body: { message: 'down' } }, { body: {} })
      await click('[data-row="user_session_invite"] [data-action="accept"]')
      expect(q('[data-dialog="confirmation"]')!.textContent).toContain('Accept Session Invitation?')
      await click('[role="dialog"] [data-action="confirm"]')
      expect(http.sent.filter((r) => r.method === 'PUT').map((r) => r.path)).toEqual(['/api/v1/sessions/41/book'])
      expect(q('[data-dialog="confirmation"]')).not.toBeNull()
      expect(dialogButton('confirm')!.disabled).toBe(false)
      expect(dialogButton('cancel')!.disabled).toBe(false)
      expect(toastList()).toEqual([])
      // Enter confirms.
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
      await settle()
      expect(http.sent.filter((r) => r.method === 'PUT')).toHaveLength(2)
      expect(q('[data-dialog="confirmation"]')).toBeNull()
      expect(toastList()).toEqual([['success', 'Session accepted successfully.']])
    })

    it('"Update Now" without a release says the app is up to date', async () => {
      shell.feed = null
      await openTab(RECORDS)
      await click('[data-row="system_update"] [data-action="update-now"]')
      expect(q('[data-dialog="confirmation"]')!.textContent).toContain('Update the current version of the app into the latest?')
      await click('[role="dialog"] [data-action="confirm"]')
      expect(toastList()).toEqual([['info', 'App is up to date.']])
      expect(dialogButton('confirm')!.disabled).toBe(false)
    })

    it('"Update Now" with a release downloads with progress and restarts', async () => {
      shell.feed = release('1.4.0')
      shell.download.events = [{ event: 'started', contentLength: 200 }, { event: 'progress', chunkLength: 50 }]
      await openTab(RECORDS)
      await click('[data-row="system_update"] [data-action="update-now"]')
      await click('[role="dialog"] [data-action="confirm"]')
      expect(shell.restarted).toBe(1)
      expect(q('[data-update-progress]')!.textContent).toContain('downloading updates, do not close!')
      expect(q('[data-update-progress]')!.textContent).toContain('25%')
    })
  })

  it('Logout asks first; Confirm signs out and goes to the sign-in page', async () => {
    native.store().set('corvane_access_token', 'tok')
    native.store().set('user', ADA)
    await showAccount(ADA)
    await click('[data-action="logout"]')
    expect(q('[data-dialog="confirmation"]')!.textContent).toContain('Are you sure?')
    await click('[role="dialog"] [data-action="cancel"]')
    expect(q('[data-dialog="confirmation"]')).toBeNull()
    expect(native.store().has('user')).toBe(true)
    await click('[data-action="logout"]')
    await click('[role="dialog"] [data-action="confirm"]')
    expect(native.store().has('user')).toBe(false)
    expect(router.currentRoute.value.path).toBe('/')
  })

  it('the back button "Account" goes to /', async () => {
    await showAccount(ADA)
    expect(q('[data-action="back"]')!.textContent).toBe('Account')
    await click('[data-action="back"]')
    expect(router.currentRoute.value.path).toBe('/')
  })
})
