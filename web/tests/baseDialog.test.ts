import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, ref } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import BaseDialog from '@/components/ui/BaseDialog.vue'
import ConfirmationDialog from '@/components/ui/ConfirmationDialog.vue'
import InfoDialog from '@/components/ui/InfoDialog.vue'

let wrapper: VueWrapper | undefined
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

describe('BaseDialog', () => {
  it("puts the caller's attributes on the dialog box, which lives in the body", () => {
    wrapper = mount(BaseDialog, {
      props: { open: true, title: 'Delete Model' },
      attrs: { 'data-dialog': 'ai-delete', class: 'wide' },
      slots: { default: '<p>Are you sure?</p>' },
      attachTo: document.body,
    })
    const box = document.querySelector('[data-dialog="ai-delete"]')
    expect(box).not.toBeNull()
    expect(box!.getAttribute('role')).toBe('dialog')
    expect(box!.classList.contains('wide')).toBe(true)
    expect(box!.textContent).toContain('Are you sure?')
  })

  it('shows nothing while closed', () => {
    wrapper = mount(BaseDialog, { props: { open: false }, attrs: { 'data-dialog': 'x' }, attachTo: document.body })
    expect(document.querySelector('[data-dialog="x"]')).toBeNull()
  })
})

// A click beside the box lands on the place the box sits in, or on the backdrop's rim around it.
type Gesture = 'Escape' | 'Enter' | 'backdrop' | 'rim' | 'box'
const CLICKED: Record<'backdrop' | 'rim' | 'box', string> = { backdrop: '.dialog-place', rim: '.dialog-backdrop', box: '[role="dialog"]' }
const press = (gesture: Gesture) => {
  if (gesture === 'Escape' || gesture === 'Enter') window.dispatchEvent(new KeyboardEvent('keydown', { key: gesture }))
  else (document.querySelector(CLICKED[gesture]) as HTMLElement).click()
}

describe('closing a dialog', () => {
  const cases: [string, Record<string, unknown>, Gesture, boolean][] = [
    ['Escape closes', {}, 'Escape', true],
    ['Escape leaves one that may not be closed', { closable: false }, 'Escape', false],
    ['a click beside it is ignored by default', {}, 'backdrop', false],
    ['a click beside it closes when asked', { closeOnBackdrop: true }, 'backdrop', true],
    ['a click on the rim around it closes when asked', { closeOnBackdrop: true }, 'rim', true],
    ['a click beside it leaves one that may not be closed', { closeOnBackdrop: true, closable: false }, 'backdrop', false],
    ['a click in the box never closes', { closeOnBackdrop: true }, 'box', false],
  ]
  it.each(cases)('%s', (_name, props, gesture, closes) => {
    wrapper = mount(BaseDialog, { props: { open: true, ...props }, attachTo: document.body })
    press(gesture)
    expect(wrapper.emitted('close') !== undefined).toBe(closes)
  })

  const infoCases: [string, Record<string, unknown>, Gesture, boolean][] = [
    ['Enter is ignored by default', {}, 'Enter', false],
    ['Enter closes when asked', { closeOnEnter: true }, 'Enter', true],
    ['Escape closes', {}, 'Escape', true],
    ['a click beside it closes when asked', { closeOnBackdrop: true }, 'backdrop', true],
  ]
  it.each(infoCases)('information dialog: %s', async (_name, props, gesture, closes) => {
    const info = mount(InfoDialog, { props: { title: 'About it', ...props }, attrs: { 'data-dialog': 'info' }, attachTo: document.body })
    wrapper = info
    ;(info.vm as unknown as { show(): void }).show()
    await info.vm.$nextTick()
    expect(document.querySelector('[data-dialog="info"]')).not.toBeNull()
    press(gesture)
    await info.vm.$nextTick()
    expect(document.querySelector('[data-dialog="info"]') === null).toBe(closes)
  })
})

describe('the keyboard in open dialogs', () => {
  // Two dialogs over a page: `outer` holds a button that opens `inner`. Each has its own buttons,
  // the page has one under the backdrop.
  const Page = defineComponent({
    components: { BaseDialog, ConfirmationDialog },
    setup() {
      return { outer: ref(false), inner: ref(false), confirmed: ref(0), cancelled: ref(0) }
    },
    template: `
      <div>
        <button data-page-button @click="outer = true">Open</button>
        <BaseDialog :open="outer" title="Outer" data-dialog="outer" @close="outer = false">
          <button data-a>A</button>
          <label><input type="radio" name="pick" value="1" data-r1 /></label>
          <label><input type="radio" name="pick" value="2" checked data-r2 /></label>
          <button data-open-inner @click="inner = true">Inner</button>
        </BaseDialog>
        <ConfirmationDialog closable :open="inner" @confirm="confirmed++" @cancel="inner = false; cancelled++" />
      </div>`,
  })

  const active = () => document.activeElement as HTMLElement | null
  const name = (e: Element | null) =>
    e === null ? 'none' : (e.getAttribute('data-action') ?? [...e.attributes].find((a) => a.name.startsWith('data-') && !a.name.startsWith('data-v-'))?.name ?? e.className)
  const key = (k: string, shiftKey = false) => active()!.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true, cancelable: true }))
  const tabs = (count: number, shift = false) =>
    Array.from({ length: count }, () => {
      key('Tab', shift)
      return name(active())
    })

  async function openOuter() {
    wrapper = mount(Page, { attachTo: document.body })
    const opener = document.querySelector<HTMLButtonElement>('[data-page-button]')!
    opener.focus()
    opener.click()
    await flushPromises()
    return opener
  }

  it('focuses the dialog on opening, and Tab and Shift+Tab go round its own controls', async () => {
    await openOuter()
    expect(active()!.getAttribute('data-dialog')).toBe('outer')
    // "×", A, the chosen radio of the group, Inner, then round again.
    expect(tabs(5)).toEqual(['dialog-close', 'data-a', 'data-r2', 'data-open-inner', 'dialog-close'])
    expect(tabs(2, true)).toEqual(['data-open-inner', 'data-r2'])
  })

  it('brings the focus back when it lands outside', async () => {
    await openOuter()
    document.querySelector<HTMLButtonElement>('[data-page-button]')!.focus()
    expect(active()!.closest('[data-dialog="outer"]')).not.toBeNull()
  })

  it('gives the top dialog alone the keys, and each closing hands the focus back to its opener', async () => {
    const opener = await openOuter()
    const innerOpener = document.querySelector<HTMLButtonElement>('[data-open-inner]')!
    innerOpener.focus()
    innerOpener.click()
    await flushPromises()
    expect(active()!.closest('[data-dialog="confirmation"], .dialog')!.getAttribute('aria-label')).toBe('Confirmation')
    expect(tabs(4)).toEqual(['dialog-close', 'cancel', 'confirm', 'dialog-close'])

    key('Escape')
    await flushPromises()
    expect(document.querySelector('[aria-label="Confirmation"]')).toBeNull()
    expect(document.querySelector('[data-dialog="outer"]')).not.toBeNull()
    expect(active()).toBe(innerOpener)

    key('Escape')
    await flushPromises()
    expect(document.querySelector('[data-dialog="outer"]')).toBeNull()
    expect(active()).toBe(opener)
  })

  it('confirms on Enter unless the focus is on another button', async () => {
    await openOuter()
    document.querySelector<HTMLButtonElement>('[data-open-inner]')!.click()
    await flushPromises()
    const page = wrapper!.vm as unknown as { confirmed: number }
    document.querySelector<HTMLButtonElement>('[data-action="cancel"]')!.focus()
    key('Enter')
    expect(page.confirmed).toBe(0)
    ;(document.querySelector('[aria-label="Confirmation"]') as HTMLElement).focus()
    key('Enter')
    expect(page.confirmed).toBe(1)
  })
})
