import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import type { FakeNative } from './support/fakeNative'
import { eventually } from './support/eventually'
import { mountWith, setUpPage, tearDownPage, type PageRig } from './support/pageRig'
import { supportTicketForm } from '@/api/endpoints'
import { useSupportStore } from '@/stores/supportStore'
import { DESCRIPTION_REQUIRED, detailStatus, keepAttachments, statusLabel, SUBJECT_REQUIRED, TICKET_SUBMITTED } from '@/support/tickets'
import TicketForm from '@/components/settings/support/TicketForm.vue'
import SupportTab from '@/components/settings/tabs/SupportTab.vue'

let native: FakeNative
let http: PageRig['http']

beforeEach(() => {
  ;({ native, http } = setUpPage())
  native.handle('plugin:opener|open_url', () => null)
})
afterEach(tearDownPage)

const TICKET = {
  id: 1,
  reference_id: 'TCK-1',
  type: 'help',
  subject: 'Camera',
  description: 'It is dark',
  status: 'in_progress',
  created_at: '2026-12-01T09:30:00Z',
  images: [],
  replies: [],
}

function image(name: string, type: string): File {
  return new File(['x'], name, { type })
}

/** Puts files into a file input as a picker would. */
async function pick(w: VueWrapper, selector: string, files: File[]) {
  const input = w.find(selector)
  Object.defineProperty(input.element, 'files', { value: files, configurable: true })
  await input.trigger('change')
}

describe('ticket form validation', () => {
  it.each([
    ['both empty', '', '', [SUBJECT_REQUIRED, DESCRIPTION_REQUIRED]],
    ['a subject of blanks', '   ', 'Details', [SUBJECT_REQUIRED]],
    ['a description of blanks', 'Subject', ' \n\t ', [DESCRIPTION_REQUIRED]],
  ])('%s: submit shows the required texts and sends nothing', async (_case, subject, description, messages) => {
    const w = mountWith(TicketForm)
    expect(w.find('[data-error]').exists()).toBe(false)
    await w.find('[data-field="subject"]').setValue(subject)
    await w.find('[data-field="description"]').setValue(description)
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(w.findAll('[data-error]').map((e) => e.text())).toEqual(messages)
    expect(http.sent).toEqual([])
  })

  it('shows a field error once the field has lost the focus', async () => {
    const w = mountWith(TicketForm)
    await w.find('[data-field="subject"]').trigger('blur')
    expect(w.findAll('[data-error]').map((e) => e.text())).toEqual([SUBJECT_REQUIRED])
    await w.find('[data-field="subject"]').setValue('Now filled')
    expect(w.find('[data-error]').exists()).toBe(false)
  })
})

describe('ticket form submission', () => {
  it('sends a multipart ticket with the kept images, shows the banner for 3 s and empties the form', async () => {
    http.on('POST /api/v1/support', { body: { meta: { ...TICKET, reference_id: 'TCK-2' } } })
    const w = mountWith(TicketForm)
    await w.find('[data-field="type"]').setValue('feature')
    await w.find('[data-field="subject"]').setValue('Dark mode')
    await w.find('[data-field="description"]').setValue('Please')
    await pick(w, '[data-attachments-input]', [image('a.png', 'image/png'), image('notes.txt', 'text/plain'), image('b.svg', 'image/svg+xml')])
    expect(w.find('[data-uploaded-files] .label').text()).toBe('Uploaded Files (2)')
    await pick(w, '[data-attachments-input]', [image('c.gif', 'image/gif')])
    await w.findAll('[data-remove-file]')[1]!.trigger('click')
    expect(w.findAll('[data-uploaded-file]').map((f) => f.text().replace('×', '').trim())).toEqual(['a.png', 'c.gif'])
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await w.find('form').trigger('submit')
    // Only the banner's timer is faked; the request's promises settle on their own.
    for (let i = 0; i < 10 && !w.find('[data-ticket-submitted]').exists(); i++) await flushPromises()
    const form = http.sent[0]!.body as FormData
    expect([...form.keys()]).toEqual(['type', 'subject', 'description', 'images[0]', 'images[1]'])
    expect([form.get('type'), form.get('subject'), form.get('description')]).toEqual(['feature', 'Dark mode', 'Please'])
    expect([(form.get('images[0]') as File).name, (form.get('images[1]') as File).name]).toEqual(['a.png', 'c.gif'])
    expect(w.find('[data-ticket-submitted]').text()).toBe(TICKET_SUBMITTED)
    expect((w.find('[data-field="subject"]').element as HTMLInputElement).value).toBe('')
    expect((w.find('[data-field="type"]').element as HTMLSelectElement).value).toBe('bug')
    expect(w.find('[data-uploaded-files]').exists()).toBe(false)
    expect(w.find('[data-error]').exists()).toBe(false)
    expect(useSupportStore().tickets.map((t) => t.reference_id)).toEqual(['TCK-2'])
    vi.advanceTimersByTime(2_999)
    await flushPromises()
    expect(w.find('[data-ticket-submitted]').exists()).toBe(true)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(w.find('[data-ticket-submitted]').exists()).toBe(false)
  })

  it('keeps the form and logs when the ticket is refused', async () => {
    http.on('POST /api/v1/support', { status: 422, body: { message: 'bad' } })
    const w = mountWith(TicketForm)
    await w.find('[data-field="subject"]').setValue('Dark mode')
    await w.find('[data-field="description"]').setValue('Please')
    await w.find('form').trigger('submit')
    await eventually(() => expect(console.error).toHaveBeenCalledWith('Error submitting support ticket:', { message: 'bad' }))
    expect((w.find('[data-field="subject"]').element as HTMLInputElement).value).toBe('Dark mode')
    expect(w.find('[data-ticket-submitted]').exists()).toBe(false)
    expect(w.find('[data-action="submit-ticket"]').text()).toBe('Submit Support Ticket')
  })
})

describe('supportStore', () => {
  it('fetch replaces the list, save puts the new ticket first, reply posts the message', async () => {
    const store = useSupportStore()
    http.on('GET /api/v1/support', { body: { data: [TICKET] } })
    http.on('POST /api/v1/support', { body: { meta: { ...TICKET, reference_id: 'TCK-9' } } })
    http.on('POST /api/v1/support/TCK-1/reply', { body: {} })
    expect(await store.fetch()).toEqual([TICKET])
    await store.save(supportTicketForm({ type: 'bug', subject: 's', description: 'd' }))
    expect(store.tickets.map((t) => t.reference_id)).toEqual(['TCK-9', 'TCK-1'])
    expect(await store.reply('TCK-1', 'thanks')).toBe(true)
    expect(http.sent.at(-1)).toMatchObject({ method: 'POST', path: '/api/v1/support/TCK-1/reply', body: { message: 'thanks' } })
  })

  it.each([
    ['open', 'Open', 'open'],
    ['in_progress', 'In Progress', 'in_progress'],
    [null, '', 'pending'],
    ['escalated', 'escalated', 'escalated'],
  ])('status %j reads %j in the list and %j in the detail', (status, label, detail) => {
    expect(statusLabel(status)).toBe(label)
    expect(detailStatus(status)).toBe(detail)
  })

  it('keeps only image attachments of the five types', () => {
    const kept = keepAttachments(['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/svg+xml', 'image/bmp', 'application/pdf', ''].map((type) => ({ type })))
    expect(kept.map((f) => f.type)).toEqual(['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/svg+xml'])
  })
})

describe('My Tickets', () => {
  it('shows the empty list text', async () => {
    http.on('GET /api/v1/support', { body: { data: [] } })
    const w = mountWith(SupportTab)
    await w.find('[data-inner-tab="tickets"]').trigger('click')
    await eventually(() => expect(w.find('[data-no-tickets]').exists()).toBe(true))
    expect(w.find('[data-no-tickets]').text()).toContain('No tickets found')
    expect(w.find('[data-no-tickets]').text()).toContain('Submit a support ticket to get started')
  })

  it('opens a ticket, replies to it, reloads it and goes back to a fresh list', async () => {
    const withReply = {
      ...TICKET,
      status: null,
      images: [{ image_path: 'https://files.example/1.png' }, { image_path: 'https://files.example/2.png' }],
      replies: [{ message: 'Looking into it', created_at: '2026-12-01T10:00:00Z', user: null }],
    }
    const answered = { ...withReply, replies: [...withReply.replies, { message: 'Thanks!', created_at: '2026-12-01T11:00:00Z', user: { name: 'Ada' } }] }
    http.on('GET /api/v1/support', { body: { data: [TICKET] } })
    http.on('GET /api/v1/support/TCK-1', { body: { data: withReply } }, { body: { data: answered } })
    http.on('POST /api/v1/support/TCK-1/reply', { body: {} })
    const w = mountWith(SupportTab)
    await w.find('[data-inner-tab="tickets"]').trigger('click')
    expect(w.find('[data-tickets-loading]').text()).toBe('Ticket loading...')
    await eventually(() => expect(w.find('[data-ticket="TCK-1"]').exists()).toBe(true))
    const card = w.find('[data-ticket="TCK-1"]')
    expect(card.text()).toContain('Type: Need Help')
    expect(card.find('[data-ticket-status]').text()).toBe('In Progress')
    await card.trigger('click')
    await eventually(() => expect(w.findAll('[data-reply]')).toHaveLength(1))
    expect(w.find('[data-detail-status]').text()).toBe('pending')
    expect(w.findAll('[data-reply]')[0]!.text()).toContain('Support Team')
    expect(w.findAll('[data-attachment]').map((a) => a.text())).toEqual(['Attachment 1', 'Attachment 2'])
    await w.findAll('[data-attachment]')[1]!.trigger('click')
    await flushPromises()
    expect(native.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual(['https://files.example/2.png'])

    await w.find('[data-field="reply"]').setValue('   ')
    expect(w.find('[data-action="send-reply"]').attributes('disabled')).toBeDefined()
    await w.find('[data-field="reply"]').setValue('Thanks!')
    await w.find('[data-action="send-reply"]').trigger('click')
    await eventually(() => expect(w.findAll('[data-reply]')).toHaveLength(2))
    expect(w.findAll('[data-reply]')[1]!.text()).toContain('Ada')
    expect((w.find('[data-field="reply"]').element as HTMLTextAreaElement).value).toBe('')

    const listLoads = () => http.sent.filter((r) => r.method === 'GET' && r.path === '/api/v1/support').length
    expect(listLoads()).toBe(1)
    await w.find('[data-action="back"]').trigger('click')
    await eventually(() => expect(listLoads()).toBe(2))
  })

  it('keeps the detail on show when reloading it fails', async () => {
    http.on('GET /api/v1/support', { body: { data: [TICKET] } })
    http.on('GET /api/v1/support/TCK-1', { status: 500, body: { message: 'down' } })
    const w = mountWith(SupportTab)
    await w.find('[data-inner-tab="tickets"]').trigger('click')
    await eventually(() => expect(w.find('[data-ticket="TCK-1"]').exists()).toBe(true))
    await w.find('[data-ticket="TCK-1"]').trigger('click')
    await eventually(() => expect(console.error).toHaveBeenCalledWith('Error fetching ticket information:', { message: 'down' }))
    expect(w.find('[data-ticket-detail="TCK-1"]').text()).toContain('Camera')
  })
})
