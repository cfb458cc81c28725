import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { FAQ_ENTRIES, searchFaq } from '@/settings/faq'
import FaqDialog from '@/components/settings/FaqDialog.vue'

let wrapper: VueWrapper | undefined
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

const numbers = (entries: readonly { question: string }[]) => entries.map((entry) => FAQ_ENTRIES.findIndex((e) => e.question === entry.question) + 1)

describe('FAQ search', () => {
  it.each([
    ['CLOCK', [10, 11]],
    ['  clock  ', [10, 11]],
    ['presence score', [4]],
    ['', [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]],
    ['no such words', []],
  ])('%j keeps entries %j', (text, expected) => {
    expect(numbers(searchFaq(text))).toEqual(expected)
  })
})

describe('FAQ dialog', () => {
  async function open() {
    wrapper = mount(FaqDialog, { global: { stubs: { teleport: true } } })
    ;(wrapper.vm as unknown as { show: () => void }).show()
    await wrapper.vm.$nextTick()
    return wrapper
  }

  it('searches "CLOCK", shows "No results found" for nothing, and opens one answer at a time', async () => {
    const w = await open()
    expect(w.find('[data-faq-search]').attributes('placeholder')).toBe('Search questions...')
    expect(w.findAll('[data-faq-entry]')).toHaveLength(11)
    await w.find('[data-faq-search]').setValue('CLOCK')
    expect(w.findAll('[data-faq-question] span:first-child').map((q) => q.text())).toEqual([FAQ_ENTRIES[9]!.question, FAQ_ENTRIES[10]!.question])
    await w.find('[data-faq-search]').setValue('zzz')
    expect(w.find('[data-faq-empty]').text()).toBe('No results found')
    await w.find('[data-faq-clear]').trigger('click')
    const questions = w.findAll('[data-faq-question]')
    await questions[0]!.trigger('click')
    await questions[2]!.trigger('click')
    expect(w.findAll('[data-faq-answer]').map((a) => a.text())).toEqual([FAQ_ENTRIES[2]!.answer])
    await questions[2]!.trigger('click')
    expect(w.find('[data-faq-answer]').exists()).toBe(false)
  })

  it('Close resets the search and the open entry', async () => {
    const w = await open()
    await w.find('[data-faq-search]').setValue('camera')
    await w.find('[data-faq-question]').trigger('click')
    await w.find('[data-faq-close]').trigger('click')
    expect(w.find('[data-dialog="faq"]').exists()).toBe(false)
    ;(w.vm as unknown as { show: () => void }).show()
    await w.vm.$nextTick()
    expect((w.find('[data-faq-search]').element as HTMLInputElement).value).toBe('')
    expect(w.findAll('[data-faq-entry]')).toHaveLength(11)
    expect(w.find('[data-faq-answer]').exists()).toBe(false)
  })
})
