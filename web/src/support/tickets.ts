// Support tickets: their record, the four ticket types, the status labels and the checks of
// the ticket form.

export interface SupportReply {
  message: string
  created_at?: string
  user?: { name?: string | null } | null
}

export interface SupportTicket {
  id: number | string
  reference_id: string
  type: string
  subject: string
  description: string
  status?: string | null
  created_at?: string
  images?: { image_path: string }[]
  replies?: SupportReply[]
}

export const TICKET_TYPES = [
  { value: 'bug', label: 'Report a Bug' },
  { value: 'feature', label: 'Feature Request' },
  { value: 'help', label: 'Need Help' },
  { value: 'feedback', label: 'General Feedback' },
] as const

export type TicketType = (typeof TICKET_TYPES)[number]['value']
export const DEFAULT_TICKET_TYPE: TicketType = 'bug'

/** Labels of the ticket list; a status not listed shows as it is. */
export const STATUS_LABELS: Record<string, string> = {
  open: 'Open',
  in_progress: 'In Progress',
  resolved: 'Resolved',
  closed: 'Closed',
}

export function statusLabel(status: string | null | undefined): string {
  const key = status ?? ''
  return STATUS_LABELS[key] ?? key
}

/** The status the detail view shows: the ticket's own, "pending" when it has none. */
export function detailStatus(status: string | null | undefined): string {
  return status === undefined || status === null || status === '' ? 'pending' : status
}

/** Image types kept as attachments; other files are dropped. */
export const ATTACHMENT_TYPES: readonly string[] = ['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/svg+xml']

export function keepAttachments<F extends { type: string }>(files: Iterable<F>): F[] {
  return [...files].filter((file) => ATTACHMENT_TYPES.includes(file.type))
}

export const SUBJECT_REQUIRED = 'Subject is required'
export const DESCRIPTION_REQUIRED = 'Description is required'

export interface TicketFieldErrors {
  subject?: string
  description?: string
}

/** Errors of the two required fields; a field of blanks counts as empty. */
export function ticketErrors(fields: { subject: string; description: string }): TicketFieldErrors {
  const errors: TicketFieldErrors = {}
  if (fields.subject.trim() === '') errors.subject = SUBJECT_REQUIRED
  if (fields.description.trim() === '') errors.description = DESCRIPTION_REQUIRED
  return errors
}

export const TICKET_SUBMITTED = 'Your support ticket has been submitted successfully!'
export const TICKET_BANNER_MS = 3_000
