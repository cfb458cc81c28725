import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import BaseDialog from '@/components/ui/BaseDialog.vue'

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
