// The user's support tickets, for one window.
import { defineStore } from 'pinia'
import { getSupportTicket, getSupportTickets, postSupportReply, postSupportTicket } from '@/api/endpoints'
import type { SupportTicket } from '@/support/tickets'

export const useSupportStore = defineStore('supportStore', {
  state: () => ({ tickets: [] as SupportTicket[] }),
  actions: {
    /** Reads the user's tickets and keeps them. */
    async fetch(): Promise<SupportTicket[]> {
      const reply = await getSupportTickets()
      this.tickets = Array.isArray(reply?.data) ? (reply.data as SupportTicket[]) : []
      return this.tickets
    },

    /** One ticket with its replies. */
    async get(referenceId: string): Promise<SupportTicket> {
      const reply = await getSupportTicket(referenceId)
      return reply?.data as SupportTicket
    },

    /** Sends a new ticket (a multipart form); the new ticket goes first in the list. */
    async save(form: FormData): Promise<SupportTicket | undefined> {
      const reply = await postSupportTicket(form)
      const ticket = reply?.meta as SupportTicket | undefined
      if (ticket && typeof ticket === 'object') this.tickets = [ticket, ...this.tickets]
      return ticket
    },

    async reply(referenceId: string, message: string): Promise<true> {
      await postSupportReply(referenceId, message)
      return true
    },
  },
})
