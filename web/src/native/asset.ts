// Local files (downloaded music) reach the web view through the shell's asset scheme.
import { invokeRaw } from './bridge'

export const AUDIO_DIR_OP = 'plugin:path|audio_dir'

/** The address under which the shell serves the local file at `path` (an absolute path). */
export function assetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`
}

/** The folder `download_track` saves tracks into. */
export async function audioDir(): Promise<string> {
  const answer = await invokeRaw(AUDIO_DIR_OP, {})
  if (typeof answer !== 'string' || answer === '') throw new Error('audio folder unknown')
  return answer.replace(/\/+$/, '')
}
