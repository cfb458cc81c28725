// The common set-up of page tests: a fresh Pinia, a fake bridge in `main`, fake fetch, the app's
// router without its guard, quiet console. `mount` attaches to the document and is unmounted
// again by `tearDownPage`.
import { vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createMemoryHistory, type Router } from 'vue-router'
import { FakeNative } from './fakeNative'
import { installFakeFetch } from './fakeFetch'
import { configure } from '@/config'
import { createAppRouter } from '@/router'
import { resetSettingsStoreHandle } from '@/settings/store'
import { clearToasts } from '@/composables/toast'

export const API = 'http://127.0.0.1:9'

export interface PageRig {
  native: FakeNative
  http: ReturnType<typeof installFakeFetch>
  pinia: Pinia
  router: Router
}

let mounted: VueWrapper | undefined
let current: PageRig | undefined

export function setUpPage(): PageRig {
  configure({ apiUrl: API })
  const pinia = createPinia()
  setActivePinia(pinia)
  resetSettingsStoreHandle()
  clearToasts()
  const native = new FakeNative().install('main')
  native.handle('plugin:log|log', () => null)
  const http = installFakeFetch()
  const router = createAppRouter(createMemoryHistory(), { guard: false })
  for (const fn of ['log', 'warn', 'error', 'info'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
  current = { native, http, pinia, router }
  return current
}

export function tearDownPage() {
  mounted?.unmount()
  mounted = undefined
  current = undefined
  vi.useRealTimers()
  vi.unstubAllGlobals()
  FakeNative.uninstall()
  document.body.innerHTML = ''
}

export function mountWith<T>(component: T, props: Record<string, unknown> = {}): VueWrapper {
  if (!current) throw new Error('setUpPage() first')
  mounted = mount(component as never, {
    props,
    global: { plugins: [current.pinia, current.router] },
    attachTo: document.body,
  } as never) as VueWrapper
  return mounted
}

// Unmounts what `mountWith` mounted before the test ends.
export function unmountPage() {
  mounted?.unmount()
  mounted = undefined
}
