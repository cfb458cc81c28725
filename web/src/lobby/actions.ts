// What the lobby's views ask of the page: the join dialog and the side panel live once on the
// page and every card, cell and overlay entry reaches them through these actions.
import { inject, type InjectionKey } from 'vue'
import type { SessionRecord } from '@/sessions/types'

export interface LobbyActions {
  /** Opens the join dialog for a session. */
  join(session: SessionRecord): void
  /** Opens the side panel with the session's details. */
  details(session: SessionRecord): void
  /** Opens the side panel with the user's participation summary of a completed session. */
  summary(session: SessionRecord): void
}

export const LOBBY_ACTIONS: InjectionKey<LobbyActions> = Symbol('lobbyActions')

const NONE: LobbyActions = { join: () => {}, details: () => {}, summary: () => {} }

export function useLobbyActions(): LobbyActions {
  return inject(LOBBY_ACTIONS, NONE)
}
