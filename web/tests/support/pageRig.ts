// The common set-up of page tests: a fresh Pinia, a fake bridge in the page's window (`main`
// unless said otherwise), fake fetch, optionally the fake realtime client, the app's router
// without its guard, quiet console. `mountWith` and `openPage` attach to the document; what they
// mounted is unmounted again by `tearDownPage`.
import { vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, RouterView, type Router } from 'vue-router'
import { FakeNative } from './fakeNative'
import { installFakeFetch } from './fakeFetch'
import { installFakeRealtime, uninstallFakeRealtime, type FakeRealtime } from './fakeRealtime'
import { configure } from '@/config'
import { createAppRouter } from '@/router'
import { resetSettingsStoreHandle } from '@/settings/store'
import { clearToasts } from '@/composables/toast'

export const API = 'http://127.0.0.1:9'

export interface PageOptions {
  /** The window the page runs in; another than `main` gets `main` beside it. */
  window?: string
  /** Installs the fake realtime client (a test may also install it itself; it goes either way). */
  realtime?: boolean
  /** Promise turns the page gets after it is unmounted (work it leaves running ends first). */
  settleTurns?: number
  /** Runs at tear-down once the page has settled, before the fakes are removed. */
  teardown?: () => void | Promise<void>
}

export interface PageRig {
  native: FakeNative
  http: ReturnType<typeof installFakeFetch>
  realtime: FakeRealtime | undefined
  pinia: Pinia
  router: Router
}

let mounted: VueWrapper | undefined
let current: (PageRig & { options: PageOptions }) | undefined

export function setUpPage(options: PageOptions = {}): PageRig {
  configure({ apiUrl: API })
  const pinia = createPinia()
  setActivePinia(pinia)
  resetSettingsStoreHandle()
  clearToasts()
  const label = options.window ?? 'main'
  const native = new FakeNative()
  if (label !== 'main') native.window('main')
  native.install(label)
  native.handle('plugin:log|log', () => null)
  const http = installFakeFetch()
  const realtime = options.realtime ? installFakeRealtime() : undefined
  const router = createAppRouter(createMemoryHistory(), { guard: false })
  for (const fn of ['log', 'warn', 'error', 'info'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
  current = { native, http, realtime, pinia, router, options }
  return current
}

export async function tearDownPage() {
  const options = current?.options ?? {}
  unmountPage()
  current = undefined
  for (let i = 0; i < (options.settleTurns ?? 0); i++) await flushPromises()
  await options.teardown?.()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  FakeNative.uninstall()
  uninstallFakeRealtime()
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

const Root = defineComponent({ render: () => h(RouterView) })

/** The app's page at `path`, as the router shows it. */
export async function openPage(path: string): Promise<VueWrapper> {
  if (!current) throw new Error('setUpPage() first')
  await current.router.push(path)
  return mountWith(Root)
}

// Unmounts what `mountWith` mounted before the test ends.
export function unmountPage() {
  mounted?.unmount()
  mounted = undefined
}

/** Lets the page's promises run until the check holds, without moving any fake clock. */
export async function until(check: () => boolean, turns = 500): Promise<void> {
  for (let i = 0; i < turns; i++) {
    if (check()) return
    await flushPromises()
  }
  throw new Error(`the page never got there: ${check.toString()}`)
}
