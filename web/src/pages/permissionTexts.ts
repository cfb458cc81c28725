// Messages and timings of the permission page.
export const CAMERA_CHECK_DELAY_MS = 400
export const LEAVE_DELAY_MS = 3_000
export const ALL_GRANTED_MESSAGE = 'All permissions granted. This page will close in 3 seconds.'
export const CERTIFICATE_ALREADY_MESSAGE = 'Certificate is already installed. This page will close in 3 seconds.'
export const CERTIFICATE_INSTALLED_MESSAGE = 'Certificate installed. This page will close in 3 seconds.'
export const INSTALL_CANCELLED = 'Installation cancelled or Password Mismatch'
export const RESET_STARTED = 'Permission reset. Re-requesting access…'
export const RESET_FAILED = 'Failed to reset permission'
