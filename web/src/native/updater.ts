// The updater service: checks the release feed and downloads, verifies and installs a release.
// The native side fetches the feed, verifies the archive's signature against the key built into
// the application and installs only a verified archive; the pages only ask and follow progress.
import { invokeRaw, listenRaw, type Unlisten } from './bridge'

export const UPDATER_OPS = {
  check: 'plugin:updater|check',
  downloadAndInstall: 'plugin:updater|download_and_install',
} as const

export const UPDATER_PROGRESS_EVENT = 'updater://progress'

/** A newer release than the running one, as the release feed describes it. */
export interface Release {
  /** Handle of this checked release on the native side; names it for the download. */
  rid: number
  /** Version of the new release. */
  version: string
  /** Version of the running application. */
  currentVersion: string
  /** Publication date from the feed, or null. */
  date: string | null
  /** Release notes, or null. */
  body: string | null
  /** The feed entry as received. */
  rawJson: Record<string, unknown>
}

/** One step of a download: started (total size when known), a chunk, finished. */
export type DownloadEvent =
  | { event: 'started'; contentLength: number | null }
  | { event: 'progress'; chunkLength: number }
  | { event: 'finished' }

/** Payload of `updater://progress`, sent to the window that asked for the download. */
export type UpdaterProgressPayload = DownloadEvent & { rid: number }

/** Asks the release feed for a newer release; null when the running version is the newest. */
export async function checkUpdate(): Promise<Release | null> {
  const answer = (await invokeRaw(UPDATER_OPS.check, {})) as Release | null
  return answer && typeof answer === 'object' && typeof answer.version === 'string' ? answer : null
}

/**
 * Downloads the checked release, verifies it and installs it. Progress arrives through
 * `onEvent` while the call runs. Resolves when the release is installed (the application then
 * needs a restart); rejects with the native error text, in which case nothing was installed.
 */
export async function downloadAndInstall(release: Pick<Release, 'rid'>, onEvent: (event: DownloadEvent) => void = () => {}): Promise<void> {
  let stop: Unlisten | undefined
  try {
    stop = await listenRaw<UpdaterProgressPayload>(UPDATER_PROGRESS_EVENT, (payload) => {
      if (!payload || payload.rid !== release.rid) return
      const { rid: _rid, ...event } = payload
      onEvent(event as DownloadEvent)
    })
    await invokeRaw(UPDATER_OPS.downloadAndInstall, { rid: release.rid })
  } finally {
    stop?.()
  }
}
