// The music player of one window. Only the audio owner (the `main` window) makes sound; the
// `mini` window's store mirrors what `main` reports.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { assetUrl, audioDir, invoke } from '@/native'
import { nextTrackId, prevTrackId, tracksOf, type Track } from '@/music/tracks'
import { sendWindowEvent, type RepeatMode } from '@/windows/windowEvents'

/** What the store needs of an audio element. */
export interface PlayerAudio {
  src: string
  currentTime: number
  readonly duration: number
  play(): Promise<void> | void
  pause(): void
  addEventListener(type: 'ended' | 'timeupdate', listener: () => void): void
}

type AudioFactory = (url: string) => PlayerAudio
let makeAudio: AudioFactory = (url) => new Audio(url)

/** Tests hand in their own audio elements. */
export function setAudioFactory(factory: AudioFactory): void {
  makeAudio = factory
}

/** Full paths of files saved by `download_track` in this run, by track id. */
const savedPaths = new Map<number, string>()
let folder: Promise<string> | undefined

export function rememberDownload(trackId: number, path: string): void {
  savedPaths.set(trackId, path)
}

/** Where the track's file lies: the saved path, else `audio/` + filename in the data folder. */
async function trackPath(track: Track): Promise<string> {
  const saved = savedPaths.get(track.id)
  if (saved) return saved
  folder ??= audioDir().catch((error) => {
    folder = undefined
    throw error
  })
  return `${await folder}/${track.filename}`
}

/** Forgets the cached folder and saved paths (tests). */
export function resetTrackPaths(): void {
  savedPaths.clear()
  folder = undefined
}

export const useTrackStore = defineStore('trackStore', () => {
  const tracks = ref<Track[]>([])
  const playingId = ref<number | null>(null)
  const repeat = ref<RepeatMode>('off')
  const isAudioOwner = ref(true)
  const isPaused = ref(false)
  const currentTime = ref(0)
  const audioDuration = ref(0)
  let audio: PlayerAudio | undefined
  let pendingStart: Promise<boolean> | undefined
  /** Changes with every track start, so that a late file lookup does not start an old track. */
  let generation = 0

  async function fetch(): Promise<void> {
    tracks.value = tracksOf(await invoke('get_tracks'))
  }

  function sendStatus() {
    if (!isAudioOwner.value) return
    void sendWindowEvent('music-status', { playingId: playingId.value, repeat: repeat.value, paused: isPaused.value })
  }

  function start(element: PlayerAudio): Promise<boolean> {
    const attempt = Promise.resolve()
      .then(() => element.play())
      .then(
        () => true,
        () => false,
      )
    pendingStart = attempt
    void attempt.then(() => {
      if (pendingStart === attempt) pendingStart = undefined
    })
    return attempt
  }

  function dropAudio() {
    if (!audio) return
    try {
      audio.pause()
      audio.src = ''
    } catch {
      // already gone
    }
    audio = undefined
    pendingStart = undefined
  }

  async function playTrack(id: number) {
    const mine = ++generation
    const track = tracks.value.find((t) => t.id === id)
    if (!track || !track.filename) return
    let url: string
    try {
      url = assetUrl(await trackPath(track))
    } catch (error) {
      console.warn('track file not found:', error)
      return
    }
    if (mine !== generation || playingId.value !== id) return
    dropAudio()
    const element = makeAudio(url)
    audio = element
    element.addEventListener('ended', () => {
      if (audio === element) playNext()
    })
    element.addEventListener('timeupdate', () => {
      if (audio !== element) return
      currentTime.value = element.currentTime
      audioDuration.value = Number.isFinite(element.duration) ? element.duration : 0
      void sendWindowEvent('music-progress', { currentTime: currentTime.value, duration: audioDuration.value })
    })
    isPaused.value = false
    currentTime.value = 0
    audioDuration.value = 0
    void start(element)
  }

  watch(
    playingId,
    (id) => {
      if (!isAudioOwner.value) return
      sendStatus()
      if (id === null) {
        generation++
        try {
          audio?.pause()
        } catch {
          // nothing playing
        }
        isPaused.value = false
        return
      }
      void playTrack(id)
    },
    { flush: 'sync' },
  )
  watch([repeat, isPaused], sendStatus, { flush: 'sync' })

  /** Moves to a track; moving to the one already playing starts it again from the beginning. */
  function go(id: number | null) {
    if (id !== null && id === playingId.value && isAudioOwner.value) {
      void playTrack(id)
      return
    }
    playingId.value = id
  }

  function setPlaying(id: number | null) {
    playingId.value = id
  }
  function setPaused(value: boolean) {
    isPaused.value = value
  }
  function setRepeat(value: RepeatMode) {
    repeat.value = value
  }
  function setAudioOwner(value: boolean) {
    isAudioOwner.value = value
  }
  function toggleRepeat() {
    repeat.value = repeat.value === 'off' ? 'all' : 'off'
  }

  async function pause(): Promise<void> {
    const element = audio
    if (!element) return
    if (pendingStart) {
      const started = await pendingStart
      if (!started || audio !== element) return
    }
    element.pause()
    isPaused.value = true
  }

  async function resume(): Promise<void> {
    const element = audio
    if (!element || pendingStart) return
    if (await start(element)) isPaused.value = false
  }

  function stop() {
    try {
      audio?.pause()
    } catch {
      // nothing playing
    }
    playingId.value = null
    isPaused.value = false
  }

  function playNext() {
    const id = nextTrackId(tracks.value, playingId.value, repeat.value)
    if (id !== undefined) go(id)
  }

  function playPrev() {
    const id = prevTrackId(tracks.value, playingId.value, repeat.value)
    if (id !== undefined) go(id)
  }

  /** Marks a track as downloaded once `download_track` saved it. */
  function markDownloaded(trackId: number, path: string) {
    rememberDownload(trackId, path)
    const track = tracks.value.find((t) => t.id === trackId)
    if (track) track.downloaded = true
  }

  return {
    tracks,
    playingId,
    repeat,
    isAudioOwner,
    isPaused,
    currentTime,
    audioDuration,
    fetch,
    setPlaying,
    setPaused,
    pause,
    resume,
    stop,
    playNext,
    playPrev,
    toggleRepeat,
    setRepeat,
    setAudioOwner,
    markDownloaded,
  }
})
