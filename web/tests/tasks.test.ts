import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import type { FakeNative } from './support/fakeNative'
import { mountWith, setUpPage, tearDownPage, type PageRig } from './support/pageRig'
import { configure } from '@/config'
import { useTaskStore } from '@/stores/taskStore'
import { useSessionTaskStore } from '@/stores/sessionTaskStore'
import { mergeBulk, type TaskRecord } from '@/tasks/types'
import DaysSelector from '@/components/tasks/DaysSelector.vue'
import TasksList from '@/components/tasks/TasksList.vue'
import PellorySwitch from '@/components/settings/PellorySwitch.vue'
import { usePelloryStore } from '@/stores/pelloryStore'
import { registerOkrSource } from '@/tasks/okrSource'
import { eventually } from './support/eventually'

let http: PageRig['http']
let router: PageRig['router']
let wrapper: VueWrapper | undefined

const task = (id: number, context: string, fields: Partial<TaskRecord> = {}): TaskRecord => ({ id, context, is_completed: false, source: '', source_id: null, ...fields })

let native: FakeNative

beforeEach(async () => {
  ;({ native, http, router } = setUpPage())
  configure({ pelloryApi: 'http://127.0.0.1:10' })
  await router.push('/session/42')
})
afterEach(async () => {
  wrapper = undefined
  await tearDownPage()
})

describe('bulk import merge', () => {
  const own = task(1, 'Write notes')
  const imported = task(2, 'Old title', { source: 'pellory', source_id: 77 })
  it.each([
    ['a priority imported before only changes the text', [own, imported], [task(9, 'New title', { source: 'pellory', source_id: 77 })], [own, { ...imported, context: 'New title' }]],
    ['new tasks go first, the last returned on top', [own], [task(3, 'A', { source: 'pellory', source_id: 1 }), task(4, 'B', { source: 'pellory', source_id: 2 })], [task(4, 'B', { source: 'pellory', source_id: 2 }), task(3, 'A', { source: 'pellory', source_id: 1 }), own]],
    ['same source id from another source is a new task', [imported], [task(5, 'X', { source: 'jira', source_id: 77 })], [task(5, 'X', { source: 'jira', source_id: 77 }), imported]],
    ['own tasks without a source never match', [own], [task(6, 'Write notes', { source: '', source_id: null })], [task(6, 'Write notes', { source: '', source_id: null }), own]],
  ])('%s', (_case, list, returned, expected) => {
    expect(mergeBulk(list, returned)).toEqual(expected)
  })

  it('bulkStore during the attack phase sends the session and merges into both lists', async () => {
    const tasks = useTaskStore()
    const sessionTasks = useSessionTaskStore()
    tasks.tasks = [imported]
    sessionTasks.userTasks = [own]
    http.on('POST /api/v1/tasks/bulk', { body: { data: [task(10, 'Fresh', { source: 'pellory', source_id: 77 })] } })
    await tasks.bulkStore([{ context: 'Fresh', source: 'pellory', source_id: 77 }], true, '42')
    expect(http.sent[0]!.body).toEqual({ tasks: [{ context: 'Fresh', source: 'pellory', source_id: 77 }], session_id: '42' })
    expect(tasks.tasks).toEqual([{ ...imported, context: 'Fresh' }])
    expect(sessionTasks.userTasks.map((entry) => entry.id)).toEqual([10, 1])
  })

  it('a refused import rejects and changes nothing', async () => {
    const tasks = useTaskStore()
    tasks.tasks = [own]
    http.on('POST /api/v1/tasks/bulk', { status: 422, body: { message: 'no' } })
    await expect(tasks.bulkStore([{ context: 'x', source: 'pellory', source_id: 1 }])).rejects.toBeTruthy()
    expect(tasks.tasks).toEqual([own])
  })
})

describe('taskStore.update', () => {
  it.each([
    ['is_completed false clears the flag', { is_completed: false }, { is_completed: false }, { context: 'Text', is_completed: false }],
    ['context null leaves the text', { context: null }, {}, { context: 'Text', is_completed: true }],
    ['both fields change together', { is_completed: false, context: 'New' }, { is_completed: false, context: 'New' }, { context: 'New', is_completed: false }],
    ['an empty text is a change', { context: '' }, { context: '' }, { context: '', is_completed: true }],
  ] as const)('%s', async (_case, body, sent, expected) => {
    const tasks = useTaskStore()
    tasks.tasks = [task(3, 'Text', { is_completed: true }), task(4, 'Other')]
    http.on('PUT /api/v1/tasks/3', { body: { data: {} } })
    await tasks.update('3', body)
    expect(http.sent[0]!.body).toEqual(sent)
    expect(tasks.tasks[0]).toMatchObject(expected)
    expect(tasks.tasks[1]).toEqual(task(4, 'Other'))
  })

  it('a failed update rejects with the error body and keeps the task', async () => {
    const tasks = useTaskStore()
    tasks.tasks = [task(3, 'Text')]
    http.on('PUT /api/v1/tasks/3', { status: 500, body: { message: 'down' } })
    await expect(tasks.update(3, { is_completed: true })).rejects.toMatchObject({ message: 'down' })
    expect(tasks.tasks[0]!.is_completed).toBe(false)
  })

  it('save with a session id puts the task first in the session list, else in the own list', async () => {
    const tasks = useTaskStore()
    const sessionTasks = useSessionTaskStore()
    tasks.tasks = [task(1, 'old')]
    sessionTasks.userTasks = [task(2, 'old session')]
    http.on('POST /api/v1/tasks', { body: { data: task(7, 'in session') } }, { body: { data: task(8, 'own') } })
    await tasks.save({ context: 'in session', session_id: 42 })
    await tasks.save({ context: 'own' })
    expect(sessionTasks.userTasks.map((entry) => entry.id)).toEqual([7, 2])
    expect(tasks.tasks.map((entry) => entry.id)).toEqual([8, 1])
  })
})

describe('daysSelector on Tuesday 2026-12-15', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2026, 11, 15, 10, 0, 0))
  })

  it('disables Wednesday to Saturday and the next week; previous week chooses its Sunday', async () => {
    wrapper = mountWith(DaysSelector, { modelValue: '2026-12-15', frequency: 'daily' })
    const disabled = wrapper.findAll('[data-day]').filter((button) => button.attributes('disabled') !== undefined)
    expect(disabled.map((button) => button.attributes('data-day'))).toEqual(['2026-12-16', '2026-12-17', '2026-12-18', '2026-12-19'])
    expect(wrapper.find('[data-action="next-week"]').attributes('disabled')).toBeDefined()
    expect(wrapper.find('[data-day="2026-12-15"]').classes()).toContain('chosen')

    await wrapper.find('[data-action="previous-week"]').trigger('click')
    expect(wrapper.emitted('update:modelValue')!.at(-1)).toEqual(['2026-12-06'])
    expect(wrapper.emitted('update:label')!.at(-1)).toEqual(['previous'])
    expect(wrapper.find('[data-action="next-week"]').attributes('disabled')).toBeUndefined()

    await wrapper.find('[data-action="next-week"]').trigger('click')
    expect(wrapper.emitted('update:modelValue')!.at(-1)).toEqual(['2026-12-14'])
    expect(wrapper.emitted('update:label')!.at(-1)).toEqual(['previous'])
  })

  it('weekly mode emits Sunday to Saturday with the week labels', async () => {
    wrapper = mountWith(DaysSelector, { modelValue: '2026-12-15', frequency: 'daily' })
    await wrapper.setProps({ frequency: 'weekly' })
    expect(wrapper.emitted('update:modelValue')!.at(-1)).toEqual([{ from: '2026-12-13', to: '2026-12-19' }])
    expect(wrapper.emitted('update:label')!.at(-1)).toEqual(['this week'])
    expect(wrapper.find('[data-week]').text()).toBe('December 13 - December 19')
    await wrapper.find('[data-action="previous-week"]').trigger('click')
    expect(wrapper.emitted('update:modelValue')!.at(-1)).toEqual([{ from: '2026-12-06', to: '2026-12-12' }])
    expect(wrapper.emitted('update:label')!.at(-1)).toEqual(['previous week'])
  })
})

describe('tasksList', () => {
  const mountList = (props: Record<string, unknown>) => {
    wrapper = mountWith(TasksList, { menuPos: { top: 0, left: 0 }, ...props })
    return wrapper
  }

  it.each([
    ['41 characters are cut to 40 with an expand button', 'x'.repeat(41), `${'x'.repeat(40)}…`, true],
    ['40 characters show whole', 'y'.repeat(40), 'y'.repeat(40), false],
  ])('%s', async (_case, text, shown, expandable) => {
    const list = mountList({ tasks: [task(1, text)] })
    expect(list.find('[data-task-text]').text()).toBe(shown)
    expect(list.find('[data-action="expand"]').exists()).toBe(expandable)
    if (expandable) {
      await list.find('[data-action="expand"]').trigger('click')
      expect(list.find('[data-task-text]').text()).toBe(text)
    }
  })

  it('ticking all of three shows Task 3 / 3 and the box unticks all again', async () => {
    const tasks = [task(1, 'a'), task(2, 'b'), task(3, 'c')]
    const list = mountList({ tasks, selectedTasks: [1, 2, 3] })
    expect(list.find('[data-task-count]').text()).toBe('Task 3 / 3')
    expect((list.find('[data-tick-all]').element as HTMLInputElement).checked).toBe(true)
    await list.find('[data-tick-all]').trigger('change')
    expect(list.emitted('update:selectedTasks')!.at(-1)).toEqual([[]])
    await list.setProps({ selectedTasks: [2] })
    expect((list.find('[data-tick-all]').element as HTMLInputElement).indeterminate).toBe(true)
    await list.find('[data-tick-all]').trigger('change')
    expect(list.emitted('update:selectedTasks')!.at(-1)).toEqual([[1, 2, 3]])
  })

  it('the boxes show selectedTasks: a tick the parent keeps back is undone, tick-all reports each changed box', async () => {
    const list = mountList({ tasks: [task(1, 'a'), task(2, 'b'), task(3, 'c')], selectedTasks: [2] })
    const box = list.find('[data-task="1"] [data-task-tick]').element as HTMLInputElement
    box.click()
    expect(list.emitted('checkboxChange')).toEqual([[{ id: 1, checked: true }]])
    await flushPromises()
    expect(box.checked).toBe(false)
    const all = list.find('[data-tick-all]').element as HTMLInputElement
    all.click()
    expect(list.emitted('update:selectedTasks')!.at(-1)).toEqual([[1, 2, 3]])
    expect(list.emitted('checkboxChange')!.slice(1)).toEqual([[{ id: 1, checked: true }], [{ id: 3, checked: true }]])
    await flushPromises()
    expect([all.checked, all.indeterminate]).toEqual([false, true])
    await list.setProps({ selectedTasks: [1, 2, 3] })
    expect([box.checked, all.checked, all.indeterminate]).toEqual([true, true, false])
  })

  it('a read-only list changes nothing and raises no event on a tick', async () => {
    const list = mountList({ tasks: [task(1, 'a')], readonly: true })
    const box = list.find('[data-task-tick]')
    await box.trigger('click')
    await box.trigger('keydown', { key: ' ' })
    expect((box.element as HTMLInputElement).checked).toBe(false)
    expect(list.emitted('checkboxChange')).toBeUndefined()
    expect(list.emitted('update:selectedTasks')).toBeUndefined()
  })

  it('a tick raises checkboxChange; the row menu edits and deletes or shows the lock', async () => {
    const list = mountList({ tasks: [task(1, 'a'), task(2, 'b', { is_old_task: true })], canDelete: (id: number) => id !== 2 })
    const box = list.find('[data-task="1"] [data-task-tick]')
    ;(box.element as HTMLInputElement).checked = true
    await box.trigger('change')
    expect(list.emitted('checkboxChange')).toEqual([[{ id: 1, checked: true }]])
    expect(list.find('[data-task="2"] [data-lock]').attributes('title')).toBe('Task cannot be deleted')
    expect(list.find('[data-task="2"] [data-carried]').text()).toBe('Carried over task')
    await list.setProps({ openMenuFor: 1 })
    document.querySelector<HTMLButtonElement>('[data-action="delete-task"]')!.click()
    expect(list.emitted('remove')).toEqual([[1]])
    expect(list.emitted('closeTaskMenu')).toHaveLength(1)
  })

  it('on the celebration page the tick-all box and the import button are left out', async () => {
    await router.push('/session/celebrate/42')
    const list = mountList({ tasks: [task(1, 'a')] })
    expect(list.find('[data-tick-all]').exists()).toBe(false)
    expect(list.find('[data-action="external-tasks"]').exists()).toBe(false)
    await flushPromises()
  })
})

describe('externalTasks from the task list', () => {
  const priority = (id: string, title: string) => ({ task_id: id, task: { task_id: id, title, status: 'today', priority: '1-big' } })

  it('the footer switch turns the import on; a refused import keeps the dialog and its ticks; the next lands in the list', async () => {
    registerOkrSource(() => usePelloryStore(), PellorySwitch)
    native.store().set('organization', { id: 12, name: 'Northwind' })
    http.on('GET /api/user', { body: { data: { user_id: 'okr-7', organizations: [{ vantrel_id: '12', uuid: 'uuid-12' }] } } })
    http.on('GET /api/huddles', { body: { data: [{ huddle_id: 701, name: 'Design Huddle', task_frequency: 'daily' }] } })
    http.on('GET /api/task_priorities', { body: { data: [priority('T-1', 'Review the tokens'), priority('T-2', 'Reply to the audit')] } })
    http.on('POST /api/v1/tasks/bulk', { status: 500, body: { message: 'down' } }, { body: { data: [task(30, 'Reply to the audit', { source: 'pellory', source_id: 'T-2' })] } })
    const tasks = useTaskStore()
    tasks.tasks = [task(1, 'Own')]
    wrapper = mountWith(TasksList, { tasks: [], menuPos: { top: 0, left: 0 } })
    await flushPromises()
    await wrapper.find('[data-action="external-tasks"]').trigger('click')
    const dialog = () => document.querySelector<HTMLElement>('[data-external-tasks]')
    await eventually(() => expect(dialog()!.textContent).toContain('Enable Pellory Integration'))
    // The switch has read the stored state (off) before the user reaches it.
    await eventually(() => expect(native.store().get('pellory_enabled')).toBe(false))

    document.querySelector<HTMLButtonElement>('[data-pellory-switch] [role="switch"]')!.click()
    await eventually(() => expect(dialog()!.querySelectorAll('[data-priority]')).toHaveLength(2))
    expect(native.store().get('pellory_enabled')).toBe(true)
    const daily = http.sent.find((r) => r.path === '/api/task_priorities')!
    expect(new URLSearchParams(daily.query).get('huddle_id')).toBe('701')

    document.querySelector<HTMLInputElement>('[data-priority="T-2"] [data-priority-tick]')!.click()
    await flushPromises()
    const add = () => document.querySelector<HTMLButtonElement>('[data-action="add-selected"]')!
    add().click()
    await eventually(() => expect(http.sent.filter((r) => r.path === '/api/v1/tasks/bulk')).toHaveLength(1))
    await eventually(() => expect(add().textContent!.trim()).toBe('Add Selected'))
    expect(dialog()).not.toBeNull()
    expect(document.querySelector<HTMLInputElement>('[data-priority="T-2"] [data-priority-tick]')!.checked).toBe(true)
    expect(tasks.tasks.map((t) => t.id)).toEqual([1])

    add().click()
    await eventually(() => expect(dialog()).toBeNull())
    expect(http.sent.filter((r) => r.path === '/api/v1/tasks/bulk').map((r) => r.body)).toEqual([
      { tasks: [{ context: 'Reply to the audit', source: 'pellory', source_id: 'T-2' }] },
      { tasks: [{ context: 'Reply to the audit', source: 'pellory', source_id: 'T-2' }] },
    ])
    expect(tasks.tasks.map((t) => t.id)).toEqual([30, 1])
  })
})
