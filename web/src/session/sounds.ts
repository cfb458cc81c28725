// The page sounds of the resource folder `sounds`, served under the pages' origin by the shell.
export const soundUrl = (name: string): string => `/sounds/${encodeURIComponent(name)}`

/** Makes an audio element for a sound; undefined where the page cannot play audio. */
export function loadSound(name: string): HTMLAudioElement | undefined {
  if (typeof Audio === 'undefined') return undefined
  try {
    const audio = new Audio(soundUrl(name))
    audio.preload = 'auto'
    return audio
  } catch {
    return undefined
  }
}

/** Plays from the start; a refused or missing sound is only written to the console. */
export function play(audio: HTMLAudioElement | undefined): void {
  if (!audio) return
  try {
    audio.currentTime = 0
    const started = audio.play()
    if (started && typeof started.catch === 'function') started.catch((error) => console.warn('sound not played:', error))
  } catch (error) {
    console.warn('sound not played:', error)
  }
}

export function stop(audio: HTMLAudioElement | undefined): void {
  if (!audio) return
  try {
    audio.pause()
    audio.currentTime = 0
  } catch {
    // nothing playing
  }
}

/**
 * Lets go of a sound's media pipeline (each loaded sound holds one, with its threads and buffers,
 * for as long as the element lives) once it is not playing: a sound still playing ends first.
 */
export function release(audio: HTMLAudioElement | undefined): void {
  if (!audio) return
  const drop = () => {
    try {
      audio.removeAttribute('src')
      audio.load()
    } catch {
      // already gone
    }
  }
  if (audio.paused || audio.ended) drop()
  else audio.addEventListener('ended', drop, { once: true })
}
