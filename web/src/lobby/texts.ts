// Messages of the lobby that more than one component (and the tests) use.
export const BOOKED_TOAST = 'Booked Successful'
export const JOIN_ENDED_TOAST = 'Failed to join session seems its already ended'
export const LIST_UPDATED_TOAST = 'List has been updated.'
export const LOBBY_EMPTY = 'No Records Yet, Go Explore some sessions.'
export const NO_SESSIONS_IN_SLOT = 'No sessions in this slot.'
