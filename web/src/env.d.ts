/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface ImportMetaEnv {
  readonly VITE_API_URL?: string
  readonly VITE_PELLORY_API?: string
  readonly VITE_OAUTH_URL?: string
  readonly VITE_WEBSITE_URL?: string
  readonly VITE_PUSHER_APP_KEY?: string
  readonly VITE_PUSHER_CLUSTER?: string
  readonly VITE_PUSHER_HOST?: string
  readonly VITE_PUSHER_PORT?: string
  readonly VITE_PUSHER_TLS?: string
  readonly VITE_PUSHER_LOG?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}
