// Audio ownership of the session page: only the `main` window plays music. The page claims it on
// entry and listens to the mini window's music requests; the music player registers the handler
// that answers them.
import { listen, type JsonValue, type Unlisten } from '@/native'

export interface MusicController {
  setAudioOwner(owner: boolean): void
  onControl(payload: JsonValue): void
  onStatusRequest(payload: JsonValue): void
}

let controller: MusicController | undefined

/** The music player hands in its controls (and undefined when it goes). */
export function registerMusicController(next: MusicController | undefined): void {
  controller = next
}

/** Makes this window the audio owner and listens to the mini window; answers the two unsubscribers. */
export async function claimAudio(): Promise<Unlisten[]> {
  controller?.setAudioOwner(true)
  return [
    await listen('music-control', (payload) => controller?.onControl(payload)),
    await listen('music-status-request', (payload) => controller?.onStatusRequest(payload)),
  ]
}
