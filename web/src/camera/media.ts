// Small helpers around media streams and their errors.

/** The `name` of a DOMException-like failure, "" when it has none. */
export function errorName(error: unknown): string {
  const name = (error as { name?: unknown } | null | undefined)?.name
  return typeof name === 'string' ? name : ''
}

/** The failure as log text: its message when it has one. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.name && error.name !== 'Error' ? `${error.name}: ${error.message}` : error.message
  const name = errorName(error)
  const message = (error as { message?: unknown } | null | undefined)?.message
  if (name || typeof message === 'string') return [name, typeof message === 'string' ? message : ''].filter(Boolean).join(': ')
  return String(error)
}

/** Stops every track of the stream; failures are passed over. */
export function stopStream(stream: MediaStream | null | undefined): void {
  if (!stream) return
  for (const track of stream.getTracks()) {
    try {
      track.stop()
    } catch {
      // already gone
    }
  }
}

/** The device id the stream's video reads from, "" when it does not say. */
export function streamDeviceId(stream: MediaStream | null | undefined): string {
  const track = stream?.getVideoTracks?.()[0]
  const id = track?.getSettings?.().deviceId
  return typeof id === 'string' ? id : ''
}
