// Runs around every page test: requests read the account token from the page state, as main.ts
// sets up; a platform call that the real shell would refuse fails the test, also when the page
// passes over the rejection (the user would then miss what the call was for).
import { afterEach } from 'vitest'
import { configureRequests } from '@/api/request'
import { appRequestHooks } from '@/app/requestHooks'
import { FakeNative } from './fakeNative'

configureRequests(appRequestHooks)

afterEach(() => {
  const refused = FakeNative.takeCreated().flatMap((native) => native.refused)
  if (refused.length > 0) {
    const lines = refused.map((call) => `  ${call.cmd} from window "${call.window}": ${call.error}`)
    throw new Error(`the real shell refuses these platform calls:\n${lines.join('\n')}`)
  }
})
