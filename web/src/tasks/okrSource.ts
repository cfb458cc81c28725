// What the OKR import needs of the window's OKR-service client (`pelloryStore`). The client is
// registered once at start (`registerOkrSource(() => usePelloryStore(), PellorySwitch)`); until
// then the import reports that no huddles can be read.
import type { Component } from 'vue'
import type { Envelope } from '@/api/endpoints'
import type { WeekRange } from './days'

export interface OkrSource {
  /** The chosen organisation has no counterpart in the OKR service. */
  readonly orgIsNotSync: boolean
  fetchHuddles(): Promise<Envelope>
  fetchTasks(huddleId: number | string, date: string | WeekRange, mode: 'daily' | 'weekly'): Promise<Envelope>
}

export const OKR_NOT_CONNECTED = 'the OKR-service client is not available in this window'

const unavailable: OkrSource = {
  orgIsNotSync: false,
  fetchHuddles: () => Promise.reject(new Error(OKR_NOT_CONNECTED)),
  fetchTasks: () => Promise.reject(new Error(OKR_NOT_CONNECTED)),
}

let sourceFactory: (() => OkrSource) | undefined
let switchComponent: Component | undefined

/** Registers the OKR-service client and the integration switch shown in the import's footer. */
export function registerOkrSource(factory: () => OkrSource, integrationSwitch?: Component): void {
  sourceFactory = factory
  switchComponent = integrationSwitch
}

export function useOkrSource(): OkrSource {
  return sourceFactory ? sourceFactory() : unavailable
}

export function okrSwitchComponent(): Component | undefined {
  return switchComponent
}
