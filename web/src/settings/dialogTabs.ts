// The Settings dialog's tabs and the small rules its tabs follow.
import type { BlockerWebsite } from './keys'

export type SettingsPage = 'general' | 'account' | 'integration' | 'appearance' | 'web-blocker' | 'ai-agent' | 'support' | 'about'

export interface SettingsTab {
  index: number
  label: string
  page: SettingsPage
  signedInOnly: boolean
}

export const SETTINGS_TABS: readonly SettingsTab[] = [
  { index: 0, label: 'General', page: 'general', signedInOnly: false },
  { index: 1, label: 'Account', page: 'account', signedInOnly: true },
  { index: 2, label: 'Integration', page: 'integration', signedInOnly: true },
  { index: 3, label: 'Appearance', page: 'appearance', signedInOnly: false },
  { index: 4, label: 'Web Blocker', page: 'web-blocker', signedInOnly: true },
  { index: 5, label: 'AI Agent', page: 'ai-agent', signedInOnly: true },
  { index: 6, label: 'Support', page: 'support', signedInOnly: true },
  { index: 7, label: 'About', page: 'about', signedInOnly: false },
]

/** The tabs shown, in index order. */
export function visibleTabs(signedIn: boolean): SettingsTab[] {
  return SETTINGS_TABS.filter((tab) => signedIn || !tab.signedInOnly).sort((a, b) => a.index - b.index)
}

/** The tab to open: the wanted one when it is shown, else the first. */
export function openingTab(signedIn: boolean, wanted?: SettingsPage): SettingsPage {
  const tabs = visibleTabs(signedIn)
  return tabs.find((tab) => tab.page === wanted)?.page ?? tabs[0]!.page
}

// ---- Web Blocker ----

export const CATEGORY_LABELS: Record<string, string> = {
  'social-media': 'Social Media',
  gaming: 'Gaming',
  communication: 'Communication',
  crypto: 'Cryptocurrency',
  news: 'News',
  'e-commerce': 'E-Commerce',
}

export function categoryLabel(category: string): string {
  return CATEGORY_LABELS[category] ?? category
}

export interface WebsiteEntry {
  category: string
  name: string
  url: string
}

export interface WebsiteGroup {
  category: string
  label: string
  sites: WebsiteEntry[]
}

/** Groups the sites by category (first appearance order), each group sorted by name. */
export function groupWebsites(websites: unknown): WebsiteGroup[] {
  if (!Array.isArray(websites)) return []
  const groups = new Map<string, WebsiteEntry[]>()
  for (const site of websites as Partial<BlockerWebsite>[]) {
    if (!site || typeof site !== 'object') continue
    const category = String(site.category ?? '')
    let list = groups.get(category)
    if (!list) groups.set(category, (list = []))
    list.push({ category, name: String(site.name ?? ''), url: String(site.url ?? '') })
  }
  return [...groups].map(([category, sites]) => ({
    category,
    label: categoryLabel(category),
    sites: sites.sort((a, b) => a.name.localeCompare(b.name)),
  }))
}

export const NO_WEBSITES = 'No websites found. Click "Update list" to fetch websites.'
export const WEBSITES_UPDATED = 'Website list has been updated.'

// ---- Account ----

export const AVATAR_TYPES: readonly string[] = ['image/jpeg', 'image/png', 'image/gif', 'image/webp']
export const AVATAR_MAX_BYTES = 10 * 1024 * 1024
export const AVATAR_BAD_TYPE = 'Invalid file type. Please upload a JPEG, PNG, GIF, or WebP image.'
export const AVATAR_TOO_LARGE = 'File is too large. Maximum size is 10MB.'

/** The error text for a chosen avatar file, or undefined when it may be uploaded. */
export function avatarFileError(file: { type: string; size: number }): string | undefined {
  if (!AVATAR_TYPES.includes(file.type)) return AVATAR_BAD_TYPE
  if (file.size > AVATAR_MAX_BYTES) return AVATAR_TOO_LARGE
  return undefined
}

/** First letters of the first and the last word, capitalised; one letter for one word. */
export function initials(name: unknown): string {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean)
  if (words.length === 0) return ''
  const first = words[0]!.charAt(0)
  const last = words.length > 1 ? words[words.length - 1]!.charAt(0) : ''
  return (first + last).toUpperCase()
}

// ---- Integration ----

export const SLACK_CONNECTED = 'Slack has been integrated'
export const SLACK_DISCONNECTED = 'Slack has been disconnected'
export const SLACK_USER_SCOPE = 'users:write'

// ---- Quick Start Settings ----

export const CHANGES_SAVED = 'Changes has been saved.'
