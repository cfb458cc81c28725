// What the title bar's blocking mark shows for the three parts of site blocking.

export interface BlockingFlags {
  enablePAC: boolean
  enableMITM: boolean
  enableProxy: boolean
}

export type ShieldState = 'off' | 'partial' | 'on'

export const SHIELD_COLOURS: Record<ShieldState, string> = {
  off: '#888780',
  on: '#1D9E75',
  partial: '#BA7517',
}

/** Colour of a part's mark in the open row. */
export const PART_RUNNING = '#FFFFFF'
export const PART_STOPPED = '#5F5E5A'

/** Not loaded or nothing running: off; all three: on; anything between: partial. */
export function shieldState(flags: BlockingFlags, loaded: boolean): ShieldState {
  if (!loaded) return 'off'
  const running = [flags.enablePAC, flags.enableMITM, flags.enableProxy].filter(Boolean).length
  if (running === 0) return 'off'
  return running === 3 ? 'on' : 'partial'
}

/** The row's marks, in their order. */
export function blockingParts(flags: BlockingFlags): { label: 'MITM' | 'Proxy' | 'PAC'; running: boolean }[] {
  return [
    { label: 'MITM', running: flags.enableMITM },
    { label: 'Proxy', running: flags.enableProxy },
    { label: 'PAC', running: flags.enablePAC },
  ]
}
