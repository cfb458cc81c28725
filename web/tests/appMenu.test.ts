import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import type { FakeNative } from './support/fakeNative'
import { mountWith, setUpPage, tearDownPage } from './support/pageRig'
import AppMenu from '@/components/titlebar/AppMenu.vue'

// The table as the native side answers it (one source for the desktop's menu and this one).
const TABLE = [
  { title: 'TarnwellApp', items: [{ id: 'about', text: 'About Tarnwell' }, { separator: true }, { id: 'quit', text: 'Quit TarnwellApp', shortcut: 'Ctrl+Q' }] },
  { title: 'View', items: [{ id: 'reload', text: 'Reload' }] },
  { title: 'Window', items: [{ id: 'minimize', text: 'Minimize' }] },
  { title: 'Help', items: [{ id: 'check_updates', text: 'Check for Updates' }, { id: 'clear_cache', text: 'Clear Cache' }] },
]
const IDS = ['about', 'quit', 'reload', 'minimize', 'check_updates', 'clear_cache']

let native: FakeNative

beforeEach(() => {
  native = setUpPage().native
  native.handle('plugin:menu|items', () => TABLE)
  // As strict as the shell: only items of the app menu can be chosen.
  native.handle('plugin:menu|activate', (args) => {
    if (!IDS.includes(String(args.id))) throw new Error(`no item \`${String(args.id)}\` in the app menu`)
    return null
  })
})
afterEach(tearDownPage)

async function openMenu() {
  const wrapper = mountWith(AppMenu)
  await wrapper.find('[data-app-menu-toggle]').trigger('click')
  await flushPromises()
  return wrapper
}

describe('the title bar app menu', () => {
  it('shows the native table in order and sends the chosen id back', async () => {
    const w = await openMenu()
    expect(w.findAll('.heading').map((h) => h.text())).toEqual(['TarnwellApp', 'View', 'Window', 'Help'])
    expect(w.findAll('[data-menu-item]').map((i) => i.attributes('data-menu-item'))).toEqual(IDS)
    expect(w.find('[data-menu-item="quit"]').text()).toBe('Quit TarnwellAppCtrl+Q')
    expect(w.find('[data-menu-item="about"]').text()).toBe('About Tarnwell')
    expect(document.activeElement?.getAttribute('data-menu-item')).toBe('about')

    await w.find('[data-menu-item="check_updates"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('plugin:menu|activate').map((c) => c.args)).toEqual([{ id: 'check_updates' }])
    expect(w.find('[data-app-menu]').exists()).toBe(false)
    expect(native.callsOf('plugin:menu|items')).toHaveLength(1)

    // Opened again: the table is kept.
    await w.find('[data-app-menu-toggle]').trigger('click')
    await flushPromises()
    expect(w.find('[data-app-menu]').exists()).toBe(true)
    expect(native.callsOf('plugin:menu|items')).toHaveLength(1)
  })

  it('moves with the arrow keys and closes on Escape or a click elsewhere', async () => {
    const w = await openMenu()
    const list = w.find('[data-app-menu]')
    const focused = () => document.activeElement?.getAttribute('data-menu-item')
    await list.trigger('keydown', { key: 'ArrowDown' })
    expect(focused()).toBe('quit')
    await list.trigger('keydown', { key: 'End' })
    expect(focused()).toBe('clear_cache')
    await list.trigger('keydown', { key: 'ArrowDown' })
    expect(focused()).toBe('about')
    await list.trigger('keydown', { key: 'ArrowUp' })
    expect(focused()).toBe('clear_cache')

    // Sent as a key press arrives: at the focused item, bubbling up to the window.
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(w.find('[data-app-menu]').exists()).toBe(false)
    expect(document.activeElement?.hasAttribute('data-app-menu-toggle')).toBe(true)

    await w.find('[data-app-menu-toggle]').trigger('click')
    await flushPromises()
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await flushPromises()
    expect(w.find('[data-app-menu]').exists()).toBe(false)
    expect(native.callsOf('plugin:menu|activate')).toHaveLength(0)
  })

  it('stays closed when the table cannot be read', async () => {
    native.handle('plugin:menu|items', () => {
      throw new Error('menu.items not allowed on window "mini"')
    })
    const w = await openMenu()
    expect(w.find('[data-app-menu]').exists()).toBe(false)
    expect(console.error).toHaveBeenCalledWith('Failed to read the app menu:', expect.anything())
  })
})
