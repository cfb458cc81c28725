import { createApp } from 'vue'
import './styles/theme.css'
import './styles/placeholder.css'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { setupRealtime } from './api/realtime'
import { configureRequests } from './api/request'
import { appRequestHooks } from './app/requestHooks'
import { showError } from './app/errorState'
import { pageStartCheck } from './stores/appPermission'
import { usePelloryStore } from './stores/pelloryStore'
import PellorySwitch from './components/settings/PellorySwitch.vue'
import { registerOkrSource } from './tasks/okrSource'

const app = createApp(App)
const pinia = createPinia()
const router = createAppRouter()
app.use(pinia)
app.use(router)
// Requests read the account token from this window's page state.
configureRequests(appRequestHooks)
// The task import reads huddles and priorities through this window's OKR-service client.
registerOkrSource(() => usePelloryStore(), PellorySwitch)

// Errors while a page is built or rendered replace it with the error page; errors of event
// handlers and background work only reach the console.
// (Production builds name the phase by code: 5 and 6 are the event handlers.)
const EVENT_HANDLER = /event handler|#runtime-[56]$/
app.config.errorHandler = (error, _instance, info) => {
  console.error('Unhandled error:', error, info)
  if (!EVENT_HANDLER.test(info)) showError(error)
}
router.onError((error) => {
  console.error('Navigation failed:', error)
  showError(error)
})

try {
  setupRealtime()
} catch (error) {
  // The pages work without live updates; the console tells why there are none.
  console.error('realtime client not started:', error)
}

// The splash in index.html stays until the root mounts; the permission state is known first.
pageStartCheck()
  .catch((error) => console.error('page start check failed:', error))
  .finally(() => app.mount('#app'))
