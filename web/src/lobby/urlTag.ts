// The URL check of the blocklist's tag input.

import type { TagVerdict } from '@/components/ui/tags'
import { siteHost } from '@/session/hostList'

export const INVALID_URL = 'input must be a valid URL'

/** Said when an entry names a page or a path: blocking works on whole sites. */
export const wholeSiteNote = (entry: string, host: string) => `Blocking works on whole sites: "${entry}" blocks all of ${host}.`

/**
 * Whether `text` counts as a web address: with "http://" put in front unless it already starts
 * with http or https, it must parse as an address whose host name contains a dot.
 */
export function isWebAddress(text: string): boolean {
  const value = text.trim()
  if (value === '') return false
  const withScheme = /^https?:\/\//i.test(value) ? value : `http://${value}`
  try {
    const url = new URL(withScheme)
    return url.hostname.includes('.')
  } catch {
    return false
  }
}


/**
 * What Enter does with the typed text: add it (as typed; with a note when it names more than a
 * site, which is blocked whole), ignore it (empty or listed already) or refuse it.
 */
export function tagVerdict(text: string, tags: readonly string[]): TagVerdict {
  const tag = text.trim()
  if (tag === '' || tags.includes(tag)) return { kind: 'ignore' }
  if (!isWebAddress(tag)) return { kind: 'invalid' }
  const site = siteHost(tag)
  return site?.widened ? { kind: 'add', tag, note: wholeSiteNote(tag, site.host) } : { kind: 'add', tag }
}
