import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { setupRealtime } from './api/realtime'

const app = createApp(App)
app.use(createPinia())
app.use(createAppRouter())
try {
  setupRealtime()
} catch (error) {
  // The pages work without live updates; the console tells why there are none.
  console.error('realtime client not started:', error)
}
app.mount('#app')
