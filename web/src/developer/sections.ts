// The developer page's sections and items, and the host names its blocking tests use.

/** Four test hosts: two well-known sites, each bare and with "www."; the PAC test uses the first two. */
export const DEVELOPER_TEST_HOSTS = ['facebook.com', 'youtube.com', 'www.facebook.com', 'www.youtube.com'] as const
export const PAC_TEST_HOSTS = DEVELOPER_TEST_HOSTS.slice(0, 2)
export const PAC_PORT = 50001
export const MITM_PORT = 50000

export type ItemKind = 'toggle' | 'action'

export interface DeveloperItem {
  key: string
  label: string
  description: string
  kind: ItemKind
}

export interface DeveloperSection {
  key: string
  title: string
  description: string
  items: DeveloperItem[]
}

export const DEVELOPER_SECTIONS: readonly DeveloperSection[] = [
  {
    key: 'growthloop',
    title: 'Growth Loop',
    description: 'Test growth loop features including invite reminders and referral system.',
    items: [
      {
        key: 'testInviteModal',
        label: 'Test Invite Modal',
        description: 'Manually trigger the invite friend modal to test UI and reminder scheduling.',
        kind: 'action',
      },
      {
        key: 'testInviteReminder',
        label: 'Test Invite Reminder Event',
        description: 'Simulate the scheduled reminder event to test the modal auto-display.',
        kind: 'action',
      },
    ],
  },
  {
    key: 'notifications',
    title: 'Notifications',
    description: 'Test notification system and daily reminders.',
    items: [
      {
        key: 'testDailyReminder',
        label: 'Test Daily Reminder',
        description: 'Trigger a test daily reminder notification with personalized greeting.',
        kind: 'action',
      },
    ],
  },
  {
    key: 'network',
    title: 'Network',
    description: 'Tools for proxying, traffic inspection, and connectivity testing.',
    items: [
      { key: 'enableProxy', label: 'Enable proxy', description: 'Route requests through the local proxy for testing.', kind: 'toggle' },
      {
        key: 'enableMITM',
        label: 'Enable MITM',
        description: 'Intercept HTTPS traffic for debugging with a local certificate.',
        kind: 'toggle',
      },
      {
        key: 'enablePAC',
        label: 'Enable PAC server',
        description: 'Serve a Proxy Auto-Config file to control routing rules.',
        kind: 'toggle',
      },
      {
        key: 'testGenerateKeypair',
        label: 'Generate New Keypair',
        description: 'Generate a new certificate keypair for MITM testing.',
        kind: 'action',
      },
    ],
  },
  {
    key: 'permission',
    title: 'Permissions',
    description: 'Manage system permissions and security certificates used by the app.',
    items: [
      {
        key: 'camera',
        label: 'Check Camera Permission',
        description:
          'Tests if the application has access to the system camera and prompts the user to grant permission if blocked.',
        kind: 'action',
      },
      {
        key: 'certificate',
        label: 'Check Certificate Authority (CA)',
        description:
          'Verifies whether the required root certificate authority (CA) is installed and trusted on the system for secure HTTPS interception.',
        kind: 'action',
      },
      {
        key: 'installChromeCA',
        label: 'Install CA for Chrome',
        description:
          'Provides instructions to manually install the certificate in Chrome for MITM testing. Chrome requires explicit certificate trust configuration.',
        kind: 'action',
      },
    ],
  },
  {
    key: 'diagnostics',
    title: 'Diagnostics',
    description: 'Collect logs and export diagnostics for support.',
    items: [{ key: 'openLogs', label: 'Open logs folder', description: 'Opens the directory where app logs are stored.', kind: 'action' }],
  },
]

/** The sections whose title contains the trimmed search text, ignoring case (all when empty). */
export function filterSections(sections: readonly DeveloperSection[], search: string): DeveloperSection[] {
  const needle = search.trim().toLowerCase()
  if (needle === '') return [...sections]
  return sections.filter((section) => section.title.toLowerCase().includes(needle))
}
