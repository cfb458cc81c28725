// Track downloads of one component: the progress entries and the download button's action.
import { onBeforeUnmount, reactive } from 'vue'
import { invoke, listen, type Unlisten } from '@/native'
import { useTrackStore } from '@/stores/trackStore'

export interface DownloadEntry {
  percent?: number
  downloaded?: number
  total?: number
}

/** The progress entry an event leaves: only the numeric fields. */
export function progressEntry(payload: unknown): { trackId: number; entry: DownloadEntry } | undefined {
  if (!payload || typeof payload !== 'object') return undefined
  const p = payload as Record<string, unknown>
  const trackId = Number(p.trackId)
  if (!Number.isFinite(trackId)) return undefined
  const entry: DownloadEntry = {}
  for (const key of ['percent', 'downloaded', 'total'] as const) {
    if (typeof p[key] === 'number' && Number.isFinite(p[key])) entry[key] = p[key] as number
  }
  return { trackId, entry }
}

/** "Download", or while it runs "Downloading" with floor(percent) + "%". */
export const progressLabel = (entry: DownloadEntry | undefined): string =>
  entry ? `${Math.floor(entry.percent ?? 0)}%` : ''

export function useDownloads() {
  const store = useTrackStore()
  const progress = reactive(new Map<number, DownloadEntry>())
  let stopListening: Unlisten | undefined
  let gone = false

  function onProgress(payload: unknown) {
    const found = progressEntry(payload)
    if (found) progress.set(found.trackId, found.entry)
  }

  async function startListening() {
    try {
      const stop = await listen<unknown>('download-progress', onProgress)
      if (gone) stop()
      else stopListening = stop
    } catch (error) {
      console.warn('download progress not followed:', error)
    }
  }

  async function download(trackId: number): Promise<void> {
    if (progress.has(trackId)) return
    progress.set(trackId, { percent: 0 })
    try {
      const path = await invoke('download_track', { trackId })
      store.markDownloaded(trackId, path)
    } catch (error) {
      console.warn('track download failed:', error)
    } finally {
      progress.delete(trackId)
    }
  }

  function stop() {
    gone = true
    stopListening?.()
    stopListening = undefined
  }

  onBeforeUnmount(stop)
  return { progress, download, startListening, stop }
}
