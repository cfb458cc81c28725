// The track catalogue as the pages see it, and the pure rules of the player.
import type { RepeatMode } from '@/windows/windowEvents'

export interface Track {
  id: number
  title: string
  author?: string | null
  duration?: string
  filename?: string | null
  downloaded?: boolean
  [field: string]: unknown
}

/** The catalogue out of a `get_tracks` answer (`data`, or a bare list); only objects with a numeric id. */
export function tracksOf(reply: unknown): Track[] {
  const list = Array.isArray(reply) ? reply : reply && typeof reply === 'object' ? (reply as { data?: unknown }).data : undefined
  if (!Array.isArray(list)) return []
  return list.filter((t): t is Track => !!t && typeof t === 'object' && typeof (t as Track).id === 'number')
}

const indexOf = (tracks: Track[], id: number | null) => (id === null ? -1 : tracks.findIndex((t) => t.id === id))

/** The id `playNext` moves to; null ends playback; undefined: nothing to do. */
export function nextTrackId(tracks: Track[], playingId: number | null, repeat: RepeatMode): number | null | undefined {
  if (tracks.length === 0) return undefined
  const at = indexOf(tracks, playingId)
  if (at < 0) return tracks[0]!.id
  if (at === tracks.length - 1) return repeat === 'all' ? tracks[0]!.id : null
  return tracks[at + 1]!.id
}

/** The id `playPrev` moves to; undefined: nothing to do. */
export function prevTrackId(tracks: Track[], playingId: number | null, repeat: RepeatMode): number | undefined {
  if (tracks.length === 0) return undefined
  if (playingId === null) return tracks[tracks.length - 1]!.id
  const at = indexOf(tracks, playingId)
  if (at <= 0) return repeat === 'all' ? tracks[tracks.length - 1]!.id : tracks[0]!.id
  return tracks[at - 1]!.id
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)

/** Minutes:seconds for the library ("0:00" for a missing, negative or infinite value). */
export function formatMinutes(seconds: unknown): string {
  if (!finite(seconds) || seconds < 0) return '0:00'
  const whole = Math.floor(seconds)
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}

/** The mini player's clock: hours:minutes:seconds from an hour on, else minutes:seconds. */
export function formatPlayerTime(seconds: unknown): string {
  if (!finite(seconds) || seconds < 0) return '0:00'
  const whole = Math.floor(seconds)
  if (whole < 3600) return formatMinutes(whole)
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${Math.floor(whole / 3600)}:${pad(Math.floor((whole % 3600) / 60))}:${pad(whole % 60)}`
}

/** Share of the bar, 0 to 100 (0 without a length). */
export function progressPercent(current: unknown, length: unknown): number {
  if (!finite(current) || !finite(length) || length <= 0) return 0
  return Math.min(100, Math.max(0, (current / length) * 100))
}

export const authorOf = (track: Track): string => (typeof track.author === 'string' && track.author !== '' ? track.author : 'NA')

/** The session page's player: the first downloaded track with a file, else the first downloaded one. */
export function sessionDefaultTrack(tracks: Track[]): Track | undefined {
  const downloaded = tracks.filter((t) => t.downloaded)
  return downloaded.find((t) => !!t.filename) ?? downloaded[0]
}

/** The mini player's: downloaded with a file, else any with a file, else the first. */
export function miniDefaultTrack(tracks: Track[]): Track | undefined {
  return tracks.find((t) => t.downloaded && !!t.filename) ?? tracks.find((t) => !!t.filename) ?? tracks[0]
}

/** Ignores presses for `ms` after each accepted one. The clock is injectable for tests. */
export function pressLock(ms: number, now: () => number = () => Date.now()): () => boolean {
  let until = -Infinity
  return () => {
    const t = now()
    if (t < until) return false
    until = t + ms
    return true
  }
}
