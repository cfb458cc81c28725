// The presence record of one participation in the settings key `presences`: restored when the
// page comes back to the same participation, created otherwise, and saved after every completed
// slot (to the store and to the backend).
import { putPresenceData } from '@/api/endpoints'
import type { JsonValue } from '@/native'
import type { PresenceRecord } from '@/settings/keys'
import { openSettingsStore } from '@/settings/store'
import { slotCount, type Slot } from './slots'

type Id = number | string

function sameParticipation(record: unknown, participationId: Id): boolean {
  if (!record || typeof record !== 'object') return false
  const id = Number((record as { pSessionId?: unknown }).pSessionId)
  return Number.isFinite(id) && id === Number(participationId)
}

async function writeRecords(records: PresenceRecord[]): Promise<void> {
  const store = await openSettingsStore()
  await store.set('presences', records)
  await store.save()
}

export interface RestoreResult {
  /** The record the page keeps saving. */
  record: PresenceRecord
  /** True when an earlier timeline of this participation came back. */
  restored: boolean
}

/**
 * Keeps only this participation's record in `presences`; uses it when its length fits the
 * timeline, else (or without one) appends a new record holding `slots`. Answers the list the page
 * keeps and the record in it.
 */
export async function restoreOrCreateRecord(
  participationId: Id,
  duration: number,
  slots: Slot[],
  attackIndex: () => number,
): Promise<{ records: PresenceRecord[] } & RestoreResult> {
  const store = await openSettingsStore()
  const stored = await store.get('presences')
  const all = Array.isArray(stored) ? stored : []
  let records = all.filter((record) => sameParticipation(record, participationId)) as PresenceRecord[]
  if (records.length !== all.length) await writeRecords(records)
  const wanted = slotCount(duration)
  const usable = records.find((record) => Array.isArray(record.presence) && record.presence.length === wanted)
  if (records.some((record) => record !== usable)) {
    records = usable ? [usable] : []
    await writeRecords(records)
  }
  if (usable) return { records, record: usable, restored: true }
  const record: PresenceRecord = { pSessionId: participationId, presence: [...slots], attackIndex: attackIndex(), celebrateIndex: null }
  records = [...records, record]
  await writeRecords(records)
  return { records, record, restored: false }
}

/** Notes the slot at which the user entered the celebrate phase in this participation's record. */
export async function writeCelebrateIndex(participationId: Id, index: number): Promise<void> {
  const store = await openSettingsStore()
  const stored = await store.get('presences')
  if (!Array.isArray(stored)) return
  const records = stored.map((record) =>
    sameParticipation(record, participationId) ? { ...record, celebrateIndex: index } : record,
  ) as PresenceRecord[]
  await store.set('presences', records)
}

/** Copies every recorded slot of `slots` over `data`, position by position. */
export function mergeSlots(data: Slot[], slots: readonly Slot[]): Slot[] {
  const merged = [...data]
  const length = Math.max(data.length, slots.length)
  for (let i = 0; i < length; i++) {
    const value = slots[i]
    if (value !== null && value !== undefined) merged[i] = value
    else if (i >= merged.length) merged[i] = null
  }
  return merged
}

export interface RecordSaverHooks {
  onSaving(saving: boolean): void
}

/**
 * Saves the record after completed slots. Saves never overlap: a save asked for while one is in
 * flight waits for it and then sends the newest record, once, however many were asked for in
 * between, so the last record to reach the store and the backend is always the newest one.
 */
export class RecordSaver {
  private running: Promise<void> | undefined
  private pending = false
  private latest: { records: PresenceRecord[]; record: PresenceRecord } | undefined

  constructor(
    private readonly participationId: Id,
    private readonly hooks: RecordSaverHooks,
  ) {}

  /** Asks for a save of `record` (a member of `records`) with `presence` = a copy of `data`. */
  save(records: PresenceRecord[], record: PresenceRecord, data: readonly Slot[]): Promise<void> {
    record.presence = [...data]
    this.latest = { records, record: { ...record, presence: [...data] } }
    if (this.running) {
      this.pending = true
      return this.running
    }
    this.running = this.loop().finally(() => {
      this.running = undefined
    })
    return this.running
  }

  /** Resolves once no save is in flight. */
  idle(): Promise<void> {
    return this.running ?? Promise.resolve()
  }

  private async loop(): Promise<void> {
    do {
      this.pending = false
      const { records, record } = this.latest!
      this.hooks.onSaving(true)
      try {
        await writeRecords(records)
        await putPresenceData(this.participationId, record as unknown as JsonValue)
        this.hooks.onSaving(false)
      } catch (error) {
        // The spinner keeps turning until a save succeeds.
        console.error('[presence] saving the presence record failed:', error)
      }
    } while (this.pending)
  }
}
