// The events between the `main` and `mini` windows: each one typed, sent to one window by its
// label, and checked on arrival (a payload of the wrong shape is dropped). A failed send is
// ignored: the other window may simply not be open.
import { emitEventTo, listen, type JsonObject, type Unlisten } from '@/native'
import type { Slot } from '@/presence/slots'

export type RepeatMode = 'off' | 'all'

export type MusicControl =
  | { type: 'play'; id: number }
  | { type: 'stop' | 'pause' | 'resume' | 'next' | 'prev' }
  | { type: 'repeat'; value: RepeatMode }

export interface WindowEventMap {
  'presence-feed': { presence?: number; presenceData?: Slot[]; presenceIndex?: number }
  'participant-feed': { data: unknown[] }
  'music-status': { playingId?: number | null; repeat?: RepeatMode; paused?: boolean }
  'music-progress': { currentTime: number; duration: number }
  'music-control': MusicControl
  'music-status-request': Record<string, never>
  task_completed: { data: number | string; is_completed: boolean }
}

export type WindowEventName = keyof WindowEventMap

/** Which window each event goes to. */
export const EVENT_TARGET: Record<WindowEventName, 'main' | 'mini'> = {
  'presence-feed': 'mini',
  'participant-feed': 'mini',
  'music-status': 'mini',
  'music-progress': 'mini',
  'music-control': 'main',
  'music-status-request': 'main',
  task_completed: 'main',
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)
const isRepeat = (value: unknown): value is RepeatMode => value === 'off' || value === 'all'
const numberOr0 = (value: unknown) => (isNumber(value) ? value : 0)

type Parser<E extends WindowEventName> = (payload: unknown) => WindowEventMap[E] | undefined

/** Takes what is usable from each payload; undefined drops the event. */
export const PARSERS: { [E in WindowEventName]: Parser<E> } = {
  'presence-feed': (p) => {
    if (!isObject(p)) return undefined
    const out: WindowEventMap['presence-feed'] = {}
    if (isNumber(p.presence)) out.presence = p.presence
    if (Array.isArray(p.presenceData)) out.presenceData = p.presenceData.map((v) => (isNumber(v) ? v : null))
    if (isNumber(p.presenceIndex)) out.presenceIndex = p.presenceIndex
    return out
  },
  'participant-feed': (p) => (isObject(p) && Array.isArray(p.data) ? { data: p.data } : undefined),
  'music-status': (p) => {
    if (!isObject(p)) return undefined
    const out: WindowEventMap['music-status'] = {}
    if (p.playingId === null || isNumber(p.playingId)) out.playingId = p.playingId
    if (isRepeat(p.repeat)) out.repeat = p.repeat
    if (typeof p.paused === 'boolean') out.paused = p.paused
    return out
  },
  'music-progress': (p) => (isObject(p) ? { currentTime: numberOr0(p.currentTime), duration: numberOr0(p.duration) } : undefined),
  'music-control': (p) => {
    if (!isObject(p)) return undefined
    switch (p.type) {
      case 'play':
        return isNumber(p.id) ? { type: 'play', id: p.id } : undefined
      case 'stop':
      case 'pause':
      case 'resume':
      case 'next':
      case 'prev':
        return { type: p.type }
      case 'repeat':
        return isRepeat(p.value) ? { type: 'repeat', value: p.value } : undefined
      default:
        return undefined
    }
  },
  'music-status-request': () => ({}),
  task_completed: (p) => {
    if (!isObject(p) || typeof p.is_completed !== 'boolean') return undefined
    if (!isNumber(p.data) && !(typeof p.data === 'string' && p.data !== '')) return undefined
    return { data: p.data, is_completed: p.is_completed }
  },
}

/** Sends the event to its window; never rejects. */
export async function sendWindowEvent<E extends WindowEventName>(event: E, payload: WindowEventMap[E]): Promise<boolean> {
  try {
    await emitEventTo(EVENT_TARGET[event], event, JSON.parse(JSON.stringify(payload)) as JsonObject)
    return true
  } catch {
    return false
  }
}

/** Listens to the event; the handler sees only payloads of the right shape. */
export function onWindowEvent<E extends WindowEventName>(event: E, handler: (payload: WindowEventMap[E]) => void): Promise<Unlisten> {
  return listen<unknown>(event, (payload) => {
    const parsed = PARSERS[event](payload)
    if (parsed !== undefined) handler(parsed)
  })
}
