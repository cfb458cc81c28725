import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import type { FakeNative } from './support/fakeNative'
import { mountWith, setUpPage, tearDownPage, unmountPage } from './support/pageRig'
import { eventually } from './support/eventually'
import { shieldState } from '@/settings/networkIndicator'
import NetworkIndicator from '@/components/titlebar/NetworkIndicator.vue'

let native: FakeNative

beforeEach(() => {
  native = setUpPage().native
})
afterEach(tearDownPage)

function answer(pac: boolean | Error, mitm: boolean | Error, proxy: boolean | Error) {
  const reply = (value: boolean | Error) => () => {
    if (value instanceof Error) throw value
    return value
  }
  native.handle('is_pac_server_running', reply(pac)).handle('is_mitm_server_running', reply(mitm)).handle('check_proxy_status', reply(proxy))
}

async function mountIndicator() {
  const wrapper = mountWith(NetworkIndicator)
  await eventually(() => expect(native.listenerCount('proxy_status_changed')).toBe(1))
  await flushPromises()
  return wrapper
}

/** Colour of a part's mark in the row (happy-dom keeps the written form). */
const partColour = (w: VueWrapper, label: string) => (w.find(`[data-part="${label}"]`).element as HTMLElement).style.color.toLowerCase()

const GREY = '#888780'
const GREEN = '#1d9e75'
const AMBER = '#ba7517'
const WHITE = '#ffffff'
const STOPPED = '#5f5e5a'

describe('network indicator state', () => {
  // pac, mitm, proxy → shield state, colour, mark, pulsing
  it.each([
    [false, false, false, 'off', GREY, 'struck', false],
    [true, false, false, 'partial', AMBER, 'exclamation', true],
    [false, true, false, 'partial', AMBER, 'exclamation', true],
    [false, false, true, 'partial', AMBER, 'exclamation', true],
    [true, true, false, 'partial', AMBER, 'exclamation', true],
    [true, false, true, 'partial', AMBER, 'exclamation', true],
    [false, true, true, 'partial', AMBER, 'exclamation', true],
    [true, true, true, 'on', GREEN, 'check', false],
  ])('PAC %s, MITM %s, proxy %s → %s', async (pac, mitm, proxy, state, colour, mark, pulsing) => {
    answer(pac, mitm, proxy)
    const w = await mountIndicator()
    const shield = w.find('[data-shield]')
    expect(w.find('[data-network-indicator]').attributes('data-state')).toBe(state)
    expect((shield.element as HTMLElement).style.color.toLowerCase()).toBe(colour)
    expect(shield.find(`[data-mark="${mark}"]`).exists()).toBe(true)
    expect(shield.classes('pulse')).toBe(pulsing)
    expect(shield.attributes('title')).toBe('Website Blocker')
    expect(w.find('[data-blocking-parts]').exists()).toBe(false)
    await shield.trigger('click')
    expect(w.findAll('[data-part]').map((p) => p.text())).toEqual(['MITM', 'Proxy', 'PAC'])
    expect([partColour(w, 'MITM'), partColour(w, 'Proxy'), partColour(w, 'PAC')]).toEqual([mitm, proxy, pac].map((on) => (on ? WHITE : STOPPED)))
  })

  it('is grey and struck out until every answer is in, even when all run', () => {
    const all = { enablePAC: true, enableMITM: true, enableProxy: true }
    expect(shieldState(all, false)).toBe('off')
    expect(shieldState(all, true)).toBe('on')
  })

  it('a failed question leaves its flag off and still counts as answered', async () => {
    answer(true, new Error('no such server'), true)
    const w = await mountIndicator()
    expect(w.find('[data-network-indicator]').attributes('data-state')).toBe('partial')
  })

  it('follows the three events and stops listening when it goes', async () => {
    answer(false, false, false)
    const w = await mountIndicator()
    native.nativeEmit('pac_server_running', true)
    native.nativeEmit('mitm_server_running', true)
    await flushPromises()
    expect(w.find('[data-network-indicator]').attributes('data-state')).toBe('partial')
    native.nativeEmit('proxy_status_changed', true)
    await flushPromises()
    expect(w.find('[data-network-indicator]').attributes('data-state')).toBe('on')
    native.nativeEmit('mitm_server_running', false)
    await flushPromises()
    expect(w.find('[data-network-indicator]').attributes('data-state')).toBe('partial')
    unmountPage()
    expect(['pac_server_running', 'mitm_server_running', 'proxy_status_changed'].map((e) => native.listenerCount(e))).toEqual([0, 0, 0])
  })

  it('a press outside closes the row, a press inside does not', async () => {
    answer(true, true, false)
    const w = await mountIndicator()
    await w.find('[data-shield]').trigger('click')
    w.find('[data-part="PAC"]').element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await flushPromises()
    expect(w.find('[data-blocking-parts]').exists()).toBe(true)
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await flushPromises()
    expect(w.find('[data-blocking-parts]').exists()).toBe(false)
  })
})
