import { createRouter, createWebHistory, type RouterHistory } from 'vue-router'
import { routes } from './routes'

// Trailing slashes are not significant: the updater window may be opened on "/updater/".
export function createAppRouter(history: RouterHistory = createWebHistory(import.meta.env.BASE_URL)) {
  return createRouter({ history, routes, strict: false })
}
