import { existsSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath, URL } from 'node:url'
import { loadEnv } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

const webDir = fileURLToPath(new URL('.', import.meta.url))

// The settings sign-in cannot do without; pages built without them start but cannot sign in.
const REQUIRED = ['VITE_API_URL', 'VITE_OAUTH_URL', 'VITE_OAUTH_CLIENT_ID'] as const

/**
 * The pages' VITE_* settings are build settings of the whole program (cmake/build_settings.cmake):
 * CMake writes them to <build>/generated/pages.env and scripts/build.sh exports them. A build or
 * dev server started in web/ alone reads that file for every setting the environment (or a web/.env
 * file) does not give, and refuses to start when neither has them.
 */
function usePagesSettings(mode: string): void {
  const given = loadEnv(mode, webDir, 'VITE_')
  const buildDir = path.resolve(webDir, '..', process.env.TARNWELL_BUILD_DIR || 'build')
  const file = path.join(buildDir, 'generated', 'pages.env')
  if (existsSync(file)) {
    for (const line of readFileSync(file, 'utf8').split('\n')) {
      const at = line.indexOf('=')
      const name = line.slice(0, at)
      if (at > 0 && given[name] === undefined) process.env[name] = line.slice(at + 1)
    }
    return
  }
  const missing = REQUIRED.filter((name) => !given[name])
  if (missing.length > 0) {
    throw new Error(
      `${missing.join(', ')} not set and ${file} not found: configure the build first ` +
        '(scripts/build.sh, or cmake -S . -B build in the repository root; TARNWELL_BUILD_DIR names another build folder), ' +
        'or set the VITE_* settings in the environment.',
    )
  }
}

// One single-page interface for every window (main, updater, mini): the shell serves
// dist/index.html for every path it does not find as a file, and the router picks the page.
export default defineConfig(({ mode }) => {
  // Page tests point the settings at their own servers.
  if (!process.env.VITEST) usePagesSettings(mode)
  return {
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
  }
})
