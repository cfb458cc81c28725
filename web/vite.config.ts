import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// One single-page interface for every window (main, updater, mini): the shell serves
// dist/index.html for every path it does not find as a file, and the router picks the page.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK 2.50 (Safari 18 class engine).
    target: 'safari16',
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // Fails a test whose pages made a platform call the real shell refuses.
    setupFiles: ['tests/support/setup.ts'],
    restoreMocks: true,
    // Page tests compile whole pages on first use; on a machine busy with native builds that alone
    // can pass the default 5 s.
    testTimeout: 20_000,
  },
})
