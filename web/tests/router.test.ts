import { describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter } from '@/router'

describe('router', () => {
  it.each([
    ['/', 'index', {}],
    ['/updater/', 'updater', {}],
    ['/updater', 'updater', {}],
    ['/mini/42', 'mini-id', { id: '42' }],
    ['/session/7', 'session-id', { id: '7' }],
    ['/session/celebrate/9', 'session-celebrate-id', { id: '9' }],
    ['/no/such/page', 'not-found', { pathMatch: ['no', 'such', 'page'] }],
  ])('picks the page for %s', async (path, name, params) => {
    const router = createAppRouter(createMemoryHistory(), { guard: false })
    await router.push(path)
    expect(router.currentRoute.value.name).toBe(name)
    expect(router.currentRoute.value.params).toEqual(params)
  })
})
