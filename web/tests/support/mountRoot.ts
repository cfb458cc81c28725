// Mounts the root component of one window the way main.ts does, on a memory history.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import App from '@/App.vue'
import { createAppRouter } from '@/router'
import { pageStartCheck } from '@/stores/appPermission'

export async function mountRoot(path: string) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createAppRouter(createMemoryHistory())
  await pageStartCheck()
  await router.push(path)
  const wrapper: VueWrapper = mount(App, { global: { plugins: [pinia, router] }, attachTo: document.body })
  await flushPromises()
  return { wrapper, router, pinia }
}

/** The dialog with this marker in the page, or null. */
export const dialog = (name: string) => document.body.querySelector(`[data-dialog="${name}"]`)
