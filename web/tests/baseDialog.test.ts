import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import BaseDialog from '@/components/ui/BaseDialog.vue'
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

type Gesture = 'Escape' | 'Enter' | 'backdrop' | 'box'
const press = (gesture: Gesture) => {
  if (gesture === 'Escape' || gesture === 'Enter') window.dispatchEvent(new KeyboardEvent('keydown', { key: gesture }))
  else (document.querySelector(gesture === 'box' ? '[role="dialog"]' : '.dialog-backdrop') as HTMLElement).click()
}

describe('closing a dialog', () => {
  const cases: [string, Record<string, unknown>, Gesture, boolean][] = [
    ['Escape closes', {}, 'Escape', true],
    ['Escape leaves one that may not be closed', { closable: false }, 'Escape', false],
    ['a click beside it is ignored by default', {}, 'backdrop', false],
    ['a click beside it closes when asked', { closeOnBackdrop: true }, 'backdrop', true],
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
