// The host list handed to the blocking commands, made from the participation's blocked sites.

const SCHEME = /^https?:\/\//i

export interface SiteHost {
  /** The host name to block, spelled as typed where the address parser agrees with it. */
  host: string
  /**
   * The entry names more than its host (a port, a trailing dot, a path, query or fragment): the
   * whole site is blocked.
   */
  widened: boolean
}

/**
 * The host of one blocked-site entry: the entry is read as an address (with "http://" in front
 * unless it has an http or https scheme, as the blocklist's URL check reads it). Blocking works
 * on host names, which browsers give without a port or a trailing dot, so an entry blocks its
 * whole host. Null for text that is no address.
 */
export function siteHost(entry: string): SiteHost | null {
  const text = entry.trim()
  if (text === '') return null
  const rest = text.replace(SCHEME, '')
  let url: URL
  try {
    url = new URL(`http://${rest}`)
  } catch {
    return null
  }
  // The host as typed (capitals kept); the parser's form where they differ otherwise (an
  // international name in its ASCII form).
  const authority = rest.split(/[/?#\\]/, 1)[0]!
  const hostAndPort = authority.slice(authority.lastIndexOf('@') + 1)
  const typed = hostAndPort.replace(/:\d*$/, '')
  const named = typed.toLowerCase() === url.hostname ? typed : url.hostname
  const host = named.replace(/\.$/, '')
  if (host === '') return null
  const path = rest.slice(authority.length)
  return { host, widened: typed !== hostAndPort || host !== named || (path !== '' && path !== '/') }
}

/**
 * Each site, in order: its host (see siteHost); the bare form (without a leading "www.") and the
 * "www." form are added, first occurrence first. Entries that are no address (blanks, nothing,
 * not text) are left out.
 */
export function blockedHostList(sites: unknown): string[] {
  if (!Array.isArray(sites)) return []
  const hosts = new Set<string>()
  for (const site of sites) {
    if (typeof site !== 'string') continue
    const found = siteHost(site)
    if (!found) continue
    const bare = found.host.replace(/^www\./i, '')
    hosts.add(bare)
    hosts.add(`www.${bare}`)
  }
  return [...hosts]
}
