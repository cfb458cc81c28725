// The user's referral code and e-mail invitations.
import { defineStore } from 'pinia'
import { getReferral as requestReferral, postReferralInvite, type Envelope } from '@/api/endpoints'

export const useReferralStore = defineStore('referralStore', {
  actions: {
    /** The user's referral code; rejects when the request fails or the reply has none. */
    async getReferral(): Promise<string> {
      const reply = await requestReferral()
      const code = (reply?.data as { referral_code?: unknown } | undefined)?.referral_code
      if (typeof code !== 'string' && typeof code !== 'number') throw new Error('no referral code in the reply')
      return String(code)
    },
    /** Sends invitations to the given addresses; rejects with the backend's reply on failure. */
    sendInvite(emails: string[]): Promise<Envelope> {
      return postReferralInvite(emails)
    },
  },
})
