import { createRouter, createWebHistory, type RouterHistory } from 'vue-router'
import { routes } from './routes'
import { installNavigationGuard } from './guard'

// Trailing slashes are not significant: the updater window may be opened on "/updater/".
export function createAppRouter(history: RouterHistory = createWebHistory(import.meta.env.BASE_URL), options: { guard?: boolean } = {}) {
  const router = createRouter({ history, routes, strict: false })
  if (options.guard !== false) installNavigationGuard(router)
  return router
}
