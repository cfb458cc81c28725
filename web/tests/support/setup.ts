// Runs around every page test: a platform call that the real shell would refuse fails the test,
// also when the page passes over the rejection (the user would then miss what the call was for).
import { afterEach } from 'vitest'
import { FakeNative } from './fakeNative'

afterEach(() => {
  const refused = FakeNative.takeCreated().flatMap((native) => native.unexpectedRefusals())
  if (refused.length > 0) {
    const lines = refused.map((call) => `  ${call.cmd} from window "${call.window}": ${call.error}`)
    throw new Error(`the real shell refuses these platform calls:\n${lines.join('\n')}`)
  }
})
