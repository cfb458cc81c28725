// What the request layer reads from this window's page state: the account token of the signed-in
// user. main.ts hands it over at start (the page tests' set-up does the same).
import type { RequestHooks } from '@/api/request'
import { useAppStates } from '@/stores/appStates'

export const appRequestHooks: RequestHooks = {
  token: () => useAppStates().token,
}
