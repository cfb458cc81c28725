// Participants of a session, joining and booking.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { getParticipants, postParticipant, putSessionBook, type Envelope } from '@/api/endpoints'
import { openUrl } from '@/native'
import { calendarLink } from '@/sessions/calendarLink'
import type { AvatarEntry, JoinForm, SessionRecord } from '@/sessions/types'

export const useSessionParticipant = defineStore('sessionParticipant', () => {
  const participants = ref<AvatarEntry[]>([])

  async function fetch(sessionId: number | string): Promise<Envelope> {
    const reply = await getParticipants(sessionId)
    participants.value = Array.isArray(reply?.data) ? reply.data : []
    return reply
  }

  function save(sessionId: number | string, body: JoinForm): Promise<Envelope> {
    return postParticipant(sessionId, body as unknown as Record<string, unknown>)
  }

  /**
   * Books a place, then offers the session to the user's calendar. Rejects when the booking
   * fails; a calendar link that cannot be built or opened does not undo the booking.
   */
  async function book(session: Pick<SessionRecord, 'id' | 'name' | 'utc'>): Promise<true> {
    await putSessionBook(session.id)
    const link = calendarLink(session)
    if (!link) {
      console.warn('no calendar link: the session has no readable start and end', session.id)
      return true
    }
    try {
      await openUrl(link)
    } catch (error) {
      console.warn('could not open the calendar link:', error)
    }
    return true
  }

  function update(): void {}
  function destroy(): void {}

  return { participants, fetch, save, book, update, destroy }
})
