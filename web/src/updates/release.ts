// Finding and installing a new release through the updater service, with the download's
// progress in `updateProgress` of appStates.
import { checkUpdate, downloadAndInstall, relaunch, type DownloadEvent, type Release } from '@/native'
import { useAppStates } from '@/stores/appStates'

export type { Release }

/** Asks the updater service for a newer release; null when there is none. Rejects on failure. */
export function checkForRelease(): Promise<Release | null> {
  return checkUpdate()
}

/**
 * Turns download events into `updateProgress`: the total from the start event, each chunk added
 * to the received count, the whole percentage once the total is known and not 0. The finished
 * event writes `finishedLine` to the console.
 */
export function progressFollower(finishedLine: string): (event: DownloadEvent) => void {
  const appStates = useAppStates()
  let total = 0
  let received = 0
  return (event) => {
    switch (event.event) {
      case 'started':
        total = typeof event.contentLength === 'number' && event.contentLength > 0 ? event.contentLength : 0
        break
      case 'progress':
        received += Number(event.chunkLength) || 0
        if (total > 0) appStates.updateProgress = Math.min(100, Math.floor((received * 100) / total))
        break
      case 'finished':
        console.log(finishedLine)
        break
    }
  }
}

/** Downloads, verifies and installs the release with progress, then restarts the application. */
export async function installAndRestart(release: Release, finishedLine: string): Promise<void> {
  await downloadAndInstall(release, progressFollower(finishedLine))
  await relaunch()
}

/**
 * Checks again and, when a release is found, installs it and restarts. Answers false when no
 * release was found; a restart that does not happen answers true (the caller decides what
 * next). Rejects when the check, the download or the installation fails.
 */
export async function installRelease(): Promise<boolean> {
  const release = await checkForRelease()
  if (!release) return false
  await installAndRestart(release, 'download finished')
  return true
}
