// The account page's avatar upload: a multipart POST with upload progress. fetch cannot report
// how much of a request body has been sent, so this one request uses XMLHttpRequest.
import { appConfig } from '@/config'

export const AVATAR_PATH = '/api/v1/user/profile/avatar'
export const UPLOAD_FAILED = 'Upload failed'

export interface AvatarReply {
  url?: string
  data?: { url?: string; [field: string]: unknown }
  [field: string]: unknown
}

function parseReply(xhr: XMLHttpRequest): AvatarReply {
  const body: unknown = xhr.response
  if (body && typeof body === 'object') return body as AvatarReply
  const text = typeof body === 'string' ? body : ''
  if (text === '') return {}
  try {
    const parsed = JSON.parse(text)
    return parsed && typeof parsed === 'object' ? (parsed as AvatarReply) : {}
  } catch {
    return {}
  }
}

/** The address of the uploaded picture in a reply: `url`, else `url` under `data`. */
export function avatarUrlOf(reply: AvatarReply): string | undefined {
  const url = reply?.url ?? reply?.data?.url
  return typeof url === 'string' && url !== '' ? url : undefined
}

/**
 * Sends the image as the form field `file`. `onProgress` gets whole percentages while the body
 * goes out. Resolves with the parsed reply on a 2xx status; rejects with an Error whose message
 * is the reply's status text, or "Upload failed" when there is none or no reply came.
 */
export function uploadAvatarFile(file: Blob, token: string, onProgress: (percent: number) => void): Promise<AvatarReply> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', `${appConfig.apiUrl}${AVATAR_PATH}`)
    xhr.responseType = 'json'
    xhr.setRequestHeader('Accept', 'application/json')
    if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`)
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable && event.total > 0) onProgress(Math.round((event.loaded / event.total) * 100))
    }
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) resolve(parseReply(xhr))
      else reject(new Error(xhr.statusText || UPLOAD_FAILED))
    }
    xhr.onerror = () => reject(new Error(UPLOAD_FAILED))
    xhr.onabort = () => reject(new Error(UPLOAD_FAILED))
    const form = new FormData()
    form.append('file', file)
    xhr.send(form)
  })
}
