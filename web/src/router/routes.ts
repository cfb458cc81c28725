import type { RouteRecordRaw } from 'vue-router'
import ErrorPage from '../pages/ErrorPage.vue'

const UpdaterPage = () => import('../pages/UpdaterPage.vue')
const SignInPage = () => import('../pages/SignInPage.vue')
const PermissionPage = () => import('../pages/PermissionPage.vue')
const BlockedPage = () => import('../pages/BlockedPage.vue')
const DeveloperPage = () => import('../pages/DeveloperPage.vue')
const AiTestPage = () => import('../pages/AiTestPage.vue')

// Every window loads the same interface; the address decides the page. Every page is shown in
// the layout `default` by the root component.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'index', component: SignInPage, meta: { title: 'Sign in' } },
  { path: '/main', name: 'main', component: () => import('../pages/DashboardPage.vue'), meta: { title: 'Dashboard' } },
  { path: '/lobby', name: 'lobby', component: () => import('../pages/LobbyPage.vue'), meta: { title: 'Lobby' } },
  { path: '/session/:id', name: 'session-id', component: () => import('../pages/SessionPage.vue'), meta: { title: 'Focus session' } },
  {
    path: '/session/celebrate/:id',
    name: 'session-celebrate-id',
    component: () => import('../pages/CelebrationPage.vue'),
    meta: { title: 'Celebration' },
  },
  { path: '/mini/:id', name: 'mini-id', component: () => import('../pages/MiniPage.vue'), meta: { title: 'Mini window' } },
  { path: '/ranking', name: 'ranking', component: () => import('../pages/RankingPage.vue'), meta: { title: 'Leaderboard' } },
  { path: '/achievement', name: 'achievement', component: () => import('../pages/AchievementPage.vue'), meta: { title: 'Achievements' } },
  { path: '/account', name: 'account', component: () => import('../pages/AccountPage.vue'), meta: { title: 'Account' } },
  { path: '/permission', name: 'permission', component: PermissionPage, meta: { title: 'Permissions' } },
  { path: '/blocked', name: 'blocked', component: BlockedPage, meta: { title: 'Blocked' } },
  { path: '/updater', name: 'updater', component: UpdaterPage, meta: { title: 'Updater' } },
  { path: '/developer', name: 'developer', component: DeveloperPage, meta: { title: 'Developer settings' } },
  { path: '/ai-test', name: 'ai-test', component: AiTestPage, meta: { title: 'Coach test' } },
  { path: '/:pathMatch(.*)*', name: 'not-found', component: ErrorPage, meta: { title: 'Page not found' } },
]
