import type { RouteRecordRaw } from 'vue-router'
import ErrorPage from '../pages/ErrorPage.vue'

const Placeholder = () => import('../pages/PlaceholderPage.vue')
const UpdaterPage = () => import('../pages/UpdaterPage.vue')

// Every window loads the same interface; the address decides the page. Every page is shown in
// the layout `default` by the root component.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'index', component: Placeholder, meta: { title: 'Sign in' } },
  { path: '/main', name: 'main', component: Placeholder, meta: { title: 'Dashboard' } },
  { path: '/lobby', name: 'lobby', component: Placeholder, meta: { title: 'Lobby' } },
  { path: '/session/:id', name: 'session-id', component: Placeholder, meta: { title: 'Focus session' } },
  {
    path: '/session/celebrate/:id',
    name: 'session-celebrate-id',
    component: Placeholder,
    meta: { title: 'Celebration' },
  },
  { path: '/mini/:id', name: 'mini-id', component: Placeholder, meta: { title: 'Mini window' } },
  { path: '/ranking', name: 'ranking', component: Placeholder, meta: { title: 'Leaderboard' } },
  { path: '/achievement', name: 'achievement', component: Placeholder, meta: { title: 'Achievements' } },
  { path: '/account', name: 'account', component: Placeholder, meta: { title: 'Account' } },
  { path: '/permission', name: 'permission', component: Placeholder, meta: { title: 'Permissions' } },
  { path: '/blocked', name: 'blocked', component: Placeholder, meta: { title: 'Blocked' } },
  { path: '/updater', name: 'updater', component: UpdaterPage, meta: { title: 'Updater' } },
  { path: '/developer', name: 'developer', component: Placeholder, meta: { title: 'Developer settings' } },
  { path: '/ai-test', name: 'ai-test', component: Placeholder, meta: { title: 'Coach test' } },
  { path: '/:pathMatch(.*)*', name: 'not-found', component: ErrorPage, meta: { title: 'Page not found' } },
]
