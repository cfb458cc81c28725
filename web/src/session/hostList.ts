// The host list handed to the blocking commands, made from the participation's blocked sites.

/** A bare host name: labels of letters, digits and "-" joined by ".", with an optional port. */
const HOST = /^(?=.{1,253}(?::\d{1,5})?$)[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*(?::\d{1,5})?$/i

/**
 * Each site, in order: a leading "http://" or "https://" and one trailing "/" are dropped, then
 * the bare form (without "www.") and the "www." form are added, first occurrence first. Entries
 * that are not host names once the scheme and slash are gone (a path, blanks, nothing, not text)
 * are dropped, so the proxy configuration never sees them.
 */
export function blockedHostList(sites: unknown): string[] {
  if (!Array.isArray(sites)) return []
  const hosts = new Set<string>()
  for (const site of sites) {
    if (typeof site !== 'string') continue
    let text = site
    if (text.startsWith('http://')) text = text.slice('http://'.length)
    else if (text.startsWith('https://')) text = text.slice('https://'.length)
    if (text.endsWith('/')) text = text.slice(0, -1)
    const bare = text.startsWith('www.') ? text.slice('www.'.length) : text
    if (!HOST.test(bare)) continue
    hosts.add(bare)
    hosts.add(`www.${bare}`)
  }
  return [...hosts]
}
