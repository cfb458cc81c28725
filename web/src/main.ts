import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { setupRealtime } from './api/realtime'

const app = createApp(App)
app.use(createPinia())
app.use(createAppRouter())
setupRealtime()
app.mount('#app')
