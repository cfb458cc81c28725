// Dark and light theme: the `dark` class on the document's root element, kept in `theme`. The
// colours of both themes are the tokens of styles/theme.css.
import { readonly, ref } from 'vue'
import type { Unlisten } from '@/native'
import { openSettingsStore } from '@/settings/store'

/** Shared page state of this window. */
const darkMode = ref(false)

function applyClass(dark: boolean): void {
  if (typeof document === 'undefined') return
  document.documentElement.classList.toggle('dark', dark)
}

export async function setDarkMode(dark: boolean): Promise<void> {
  darkMode.value = dark
  applyClass(dark)
  try {
    const store = await openSettingsStore()
    await store.set('theme', dark ? 'dark' : 'light')
    await store.save()
  } catch (error) {
    console.error('Failed to save theme preference:', error)
  }
}

export function toggleDarkMode(): Promise<void> {
  return setDarkMode(!darkMode.value)
}

/** Applies the stored theme ("dark" means dark, anything else light); writes nothing. */
export async function loadThemePreference(): Promise<void> {
  let dark = darkMode.value
  try {
    const store = await openSettingsStore()
    dark = (await store.get('theme')) === 'dark'
  } catch (error) {
    console.error('Failed to load theme preference:', error)
  }
  darkMode.value = dark
  applyClass(dark)
}

/**
 * Follows `theme` as any window (or a Clear Cache) changes it, so every open window shows the
 * appearance chosen in one of them. Answers the function that stops following.
 */
export async function followThemePreference(): Promise<Unlisten> {
  const store = await openSettingsStore()
  return store.onKeyChange('theme', (value) => {
    darkMode.value = value === 'dark'
    applyClass(darkMode.value)
  })
}

export function useTheme() {
  return { isDark: readonly(darkMode), setDarkMode, toggleDarkMode, loadThemePreference }
}
