// The URL check of the blocklist's tag input.

import { plainVerdict, type TagVerdict } from '@/components/ui/tags'
import { siteHost } from '@/session/hostList'

export const INVALID_URL = 'input must be a valid URL'

/** Said when an entry names a page or a path: blocking works on whole sites. */
export const wholeSiteNote = (entry: string, host: string) => `Blocking works on whole sites: "${entry}" blocks all of ${host}.`

/**
 * What Enter does with the typed text: add it (as typed; with a note when it names more than a
 * site, which is blocked whole), ignore it (empty or listed already) or refuse it. Text counts as
 * a web address when it reads as one (see siteHost) and its host name contains a dot.
 */
export function tagVerdict(text: string, tags: readonly string[]): TagVerdict {
  const verdict = plainVerdict(text, tags)
  if (verdict.kind !== 'add') return verdict
  const site = siteHost(verdict.tag)
  if (!site || !site.host.includes('.')) return { kind: 'invalid' }
  return site.widened ? { ...verdict, note: wholeSiteNote(verdict.tag, site.host) } : verdict
}
