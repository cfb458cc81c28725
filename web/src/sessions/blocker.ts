// Filling in the web sites to block before a session is created or joined.
import { openSettingsStore, storedBlocklist, websitesForCategories } from '@/settings/store'
import type { BlockerFields } from './types'

/** The backend's categories that a preset blocking covers, always all of them. */
export const PRESET_BLOCK_CATEGORIES = ['social-media', 'gaming', 'communication', 'crypto', 'news', 'e-commerce'] as const

/**
 * Fills `website_blocker` of the form in place. Nothing changes while blocking is switched off.
 * With the stored mode "preset" (also when none is stored) it lists every stored website of the
 * preset categories; with any other mode the user's own blocklist.
 */
export async function fillBlockerUrls<F extends BlockerFields>(form: F): Promise<F> {
  if (!form.website_blocker_enabled) return form
  const stored: unknown = await (await openSettingsStore()).get('blocker_presets')
  const mode = typeof stored === 'string' && stored !== '' ? stored : 'preset'
  let urls: string[]
  let category: string[]
  if (mode === 'preset') {
    category = [...PRESET_BLOCK_CATEGORIES]
    urls = (await websitesForCategories(category)).map((site) => site.url)
  } else {
    const blocklist = await storedBlocklist()
    urls = Array.isArray(blocklist?.urls) ? blocklist.urls.filter((url): url is string => typeof url === 'string') : []
    category = ['custom']
  }
  form.website_blocker = { ...form.website_blocker, mode, category, urls }
  return form
}
