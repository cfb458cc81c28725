// Per-sign-in secrets of the authorization-code flow: the `state` that ties the redirect to the
// sign-in that asked for it, and the PKCE code verifier with its S256 challenge.

function base64Url(bytes: Uint8Array): string {
  let binary = ''
  for (const byte of bytes) binary += String.fromCharCode(byte)
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

/** `count` bytes from the system's secure random source, base64url without padding. */
export function randomToken(count = 32): string {
  const bytes = new Uint8Array(count)
  crypto.getRandomValues(bytes)
  return base64Url(bytes)
}

/** The S256 challenge of a code verifier: base64url(SHA-256(verifier)). */
export async function codeChallengeS256(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier))
  return base64Url(new Uint8Array(digest))
}

export interface SignInSecrets {
  state: string
  codeVerifier: string
  codeChallenge: string
}

/** Fresh secrets for one sign-in: 43-character state and verifier (32 random bytes each). */
export async function newSignInSecrets(): Promise<SignInSecrets> {
  const state = randomToken()
  const codeVerifier = randomToken()
  return { state, codeVerifier, codeChallenge: await codeChallengeS256(codeVerifier) }
}
