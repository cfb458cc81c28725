// Sign-in with the account platform through the system browser: a loopback listener on port
// 4000 takes the redirect, the native code exchange stores the tokens and the user record, and
// the pages restore the user, choose the organisation and sync the user with the backend.
//
// One flow per window at a time. Each flow sends a fresh random `state` and a PKCE S256 code
// challenge; a redirect is taken only when it carries this flow's `state` (anything else that
// reaches the listener, such as a stale tab of an earlier sign-in, is ignored and the flow keeps
// waiting), and the exchange sends the matching code verifier.
import type { Router } from 'vue-router'
import {
  invoke,
  listen,
  logError,
  openUrl,
  startOAuthListener,
  cancelOAuthListener,
  OAUTH_URL_EVENT,
  type Unlisten,
} from '@/native'
import { appConfig } from '@/config'
import { toast } from '@/composables/toast'
import { useAppStates } from '@/stores/appStates'
import { chooseOrganization, restoreUser, signOut } from './account'
import { LOGIN_SUCCESS_HTML } from './loginSuccessPage'
import { newSignInSecrets, type SignInSecrets } from './pkce'

export const OAUTH_PORT = 4000
/** The sign-in page shows its timeout message when no redirect was taken by then. */
export const SIGN_IN_TIMEOUT_MS = 60_000
export const SIGN_IN_FAILED = 'Something Went Wrong During the process.'
/** How long the "Please wait while signing you in" view shows after a successful exchange. */
export const SIGNED_IN_DELAY_MS = 3_000
/** The error toast when the loopback listener cannot start (the port is usually another program's). */
export function listenerFailedText(port: number): string {
  return `Sign-in could not start: Tarnwell could not listen on port ${port}. Another program may be using it.`
}
/** The error toast when the authorize page cannot be handed to the browser. */
export const BROWSER_FAILED = 'Sign-in could not start: your browser could not be opened.'

interface Flow {
  secrets?: SignInSecrets
  port: number
  stopListening?: Unlisten
  ended: boolean
}

let current: Flow | null = null

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

/** The account platform's authorize address for one sign-in. */
export function authorizeUrl(secrets: Pick<SignInSecrets, 'state' | 'codeChallenge'>): string {
  const query = new URLSearchParams({
    client_id: appConfig.oauthClientId,
    redirect_uri: appConfig.redirectUrl,
    response_type: 'code',
    state: secrets.state,
    code_challenge: secrets.codeChallenge,
    code_challenge_method: 'S256',
  })
  return `${appConfig.oauthUrl}/oauth/authorize?${query.toString()}`
}

/** The account platform's sign-up page. */
export function signUpUrl(): string {
  return `${appConfig.oauthUrl}/signup`
}

/** Stops the loopback listener on that port; a failure is only written to the console. */
export async function stopOAuthListener(port: number = OAUTH_PORT): Promise<void> {
  try {
    await cancelOAuthListener(port)
  } catch (error) {
    console.warn('Warning stopping OAuth server:', error)
  }
}

function describe(error: unknown): string {
  if (error instanceof Error) return error.message
  if (error === false) return 'the user sync failed'
  if (typeof error === 'string') return error
  try {
    return JSON.stringify(error) ?? String(error)
  } catch {
    return String(error)
  }
}

async function endFlow(flow: Flow): Promise<void> {
  if (flow.ended) return
  flow.ended = true
  if (current === flow) current = null
  useAppStates().isAuthenticating = false
  flow.stopListening?.()
  await stopOAuthListener(flow.port)
}

async function takeRedirect(flow: Flow, address: unknown, router: Pick<Router, 'push'>): Promise<void> {
  const appStates = useAppStates()
  if (flow.ended || current !== flow || !flow.secrets) return
  if (appStates.handled) return
  let params: URLSearchParams
  try {
    params = new URL(String(address)).searchParams
  } catch {
    return
  }
  if (params.get('state') !== flow.secrets.state) {
    // Not the answer to this sign-in; the address is not logged (it may hold a code).
    console.warn('Ignored a sign-in redirect whose state does not match this sign-in')
    return
  }
  appStates.handled = true
  flow.stopListening?.()

  if (params.has('error')) {
    appStates.isAuthSuccess = false
    await endFlow(flow)
    return
  }

  appStates.isExchangingToken = true
  try {
    const code = params.get('code')
    if (!code) throw new Error('the redirect carries no code')
    await invoke('exchange_code_for_token', { code, codeVerifier: flow.secrets.codeVerifier })
    await restoreUser()
    if (!appStates.isLoggedIn) throw new Error('no user record after the code exchange')
    await chooseOrganization()
    await appStates.snyc()
  } catch (error) {
    appStates.isAuthSuccess = false
    appStates.isExchangingToken = false
    toast.error(SIGN_IN_FAILED)
    await logError(`Sign-in failed: ${describe(error)}`)
    await signOut(router)
    await endFlow(flow)
    return
  }

  appStates.isAuthenticating = false
  appStates.isAuthSuccess = true
  await sleep(SIGNED_IN_DELAY_MS)
  appStates.isExchangingToken = false
  flow.ended = true
  if (current === flow) current = null
  try {
    await router.push('/main')
  } catch (error) {
    console.error('Failed to open the dashboard after sign-in:', error)
  }
  await stopOAuthListener(flow.port)
}

/**
 * Starts one sign-in unless one is running in this window: starts the loopback listener, waits
 * for the redirect and opens the authorize page in the default browser. Resolves once the browser
 * was asked to open the page (true; also when a flow was already running), or with false when the
 * flow could not start: the failure is then logged and shown in an error toast, and no redirect
 * will come, so the caller stops waiting for one.
 */
export async function signIn(router: Pick<Router, 'push'>): Promise<boolean> {
  const appStates = useAppStates()
  if (appStates.isAuthenticating) return true
  appStates.isAuthenticating = true
  // A new flow takes its own first redirect.
  appStates.handled = false
  const flow: Flow = { port: OAUTH_PORT, ended: false }
  current = flow
  let failure = SIGN_IN_FAILED
  try {
    flow.secrets = await newSignInSecrets()
    const stop = await listen(OAUTH_URL_EVENT, (address) => void takeRedirect(flow, address, router))
    flow.stopListening = stop
    if (flow.ended) stop()
    failure = listenerFailedText(OAUTH_PORT)
    const port = await startOAuthListener({ ports: [OAUTH_PORT], response: LOGIN_SUCCESS_HTML })
    if (Number.isInteger(port) && port > 0) flow.port = port
    if (flow.ended) return true
    failure = BROWSER_FAILED
    await openUrl(authorizeUrl(flow.secrets))
    return true
  } catch (error) {
    console.error('Error starting OAuth server:', error)
    flow.ended = true
    if (current === flow) current = null
    appStates.isAuthenticating = false
    flow.stopListening?.()
    await stopOAuthListener(OAUTH_PORT)
    // Told as the caller leaves its waiting view.
    toast.error(failure)
    void logError(`Sign-in could not start: ${describe(error)}`)
    return false
  }
}

/**
 * Ends a pending sign-in of this window ("Try Again", and the sign-in page when it opens): no
 * redirect of it is taken any more, the flags are cleared and the listener is stopped.
 */
export async function cancelSignIn(): Promise<void> {
  const appStates = useAppStates()
  const flow = current
  current = null
  if (flow) {
    flow.ended = true
    flow.stopListening?.()
  }
  appStates.isAuthenticating = false
  appStates.handled = false
  await stopOAuthListener(flow?.port ?? OAUTH_PORT)
}
