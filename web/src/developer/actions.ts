// What the developer page's switches and Run buttons do. Failures go to the console only.
import { emitEvent, invoke } from '@/native'
import { DEVELOPER_TEST_HOSTS, MITM_PORT, PAC_PORT, PAC_TEST_HOSTS } from './sections'

export type ToggleKey = 'enableProxy' | 'enableMITM' | 'enablePAC'

/** The state of the blocking parts when the page is shown: each switch on when its part runs. */
export async function readToggleStates(): Promise<Record<ToggleKey, boolean>> {
  const ask = async (name: 'is_pac_server_running' | 'is_mitm_server_running' | 'check_proxy_status') => {
    try {
      return (await invoke(name)) === true
    } catch (error) {
      console.error(`${name} failed:`, error)
      return false
    }
  }
  const [enablePAC, enableMITM, enableProxy] = await Promise.all([
    ask('is_pac_server_running'),
    ask('is_mitm_server_running'),
    ask('check_proxy_status'),
  ])
  return { enableProxy, enableMITM, enablePAC }
}

export const CERTIFICATE_PATH_MISSING = 'Certificate path not found'

export async function readCertificatePath(): Promise<string> {
  try {
    return await invoke('get_certificate_path')
  } catch (error) {
    console.error('get_certificate_path failed:', error)
    return CERTIFICATE_PATH_MISSING
  }
}

/** Runs a switch change. */
export async function applyToggle(key: ToggleKey, on: boolean): Promise<void> {
  const hosts = [...DEVELOPER_TEST_HOSTS]
  try {
    if (key === 'enableProxy') {
      if (on) await invoke('enable_proxy', { port: PAC_PORT })
      else await invoke('disable_proxy')
    } else if (key === 'enableMITM') {
      if (on) {
        await invoke('generate_new_keypair', { domains: hosts })
        await invoke('start_mitm', { domains: hosts })
      } else {
        await invoke('stop_mitm')
      }
    } else if (on) {
      await invoke('start_pac_server', { port: PAC_PORT, mitmPort: MITM_PORT, blockedDomains: [...PAC_TEST_HOSTS] })
    } else {
      await invoke('stop_pac_server')
    }
  } catch (error) {
    console.error(`Failed to switch ${key} ${on ? 'on' : 'off'}:`, error)
  }
}

/** Runs an action; answers true when the page should open the browser instructions. */
export async function runAction(key: string): Promise<boolean> {
  switch (key) {
    case 'testInviteModal':
      try {
        await emitEvent('show-invite-reminder')
        console.log('Invite modal triggered')
      } catch (error) {
        console.error('Failed to trigger invite modal:', error)
      }
      return false
    case 'testInviteReminder':
      try {
        await emitEvent('show-invite-reminder')
        console.log('Invite reminder event emitted')
      } catch (error) {
        console.error('Failed to emit invite reminder event:', error)
      }
      return false
    case 'testDailyReminder':
      try {
        await invoke('test_notification', { jobName: 'daily_reminder' })
      } catch (error) {
        console.error('Failed to send daily reminder:', error)
      }
      return false
    case 'testGenerateKeypair':
      try {
        await invoke('generate_new_keypair', { domains: [...DEVELOPER_TEST_HOSTS] })
        console.log('Keypair generated successfully')
      } catch (error) {
        console.error('Failed to generate keypair:', error)
      }
      return false
    case 'installChromeCA':
      try {
        await invoke('install_certificate')
        console.log('Certificate installed successfully')
        return true
      } catch (error) {
        console.error('Failed to install certificate:', error)
        return false
      }
    default:
      // "Check Camera Permission", "Check Certificate Authority (CA)" and "Open logs folder" have
      // no handling yet.
      return false
  }
}
