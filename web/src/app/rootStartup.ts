// Start-up of the root component, once per page load in every window: menu events, the
// permission check, the tray, the stored defaults, the page state, the signed-in user, the
// update checks and their announcement, and the invite reminder.
import { onBeforeUnmount, onMounted, ref, watch } from 'vue'
import type { Router } from 'vue-router'
import { currentWindow, listen, logInfo, logWarn, platform, windowLabel, type Unlisten } from '@/native'
import { restoreUser, signOut } from '@/auth/account'
import { followThemePreference, loadThemePreference } from '@/composables/theme'
import { activeSessionId, onActiveSessionChange, runSessionLeavingSteps } from '@/session/activity'
import { openSettingsStore, writeMissingDefaults } from '@/settings/store'
import { useAchievementStore, type UnlockNotify } from '@/stores/achievementStore'
import { useAiStore } from '@/stores/aiStore'
import { CameraState, useAppPermission } from '@/stores/appPermission'
import { useAppStates } from '@/stores/appStates'
import { useQuickStartStore } from '@/stores/quickStartStore'
import { useUserStore } from '@/stores/userStore'
import { UPDATE_AVAILABLE_EVENT, UpdateChecker, type UpdateAvailable } from '@/updates/updateChecker'
import { MAIN_LABEL, UPDATER_LABEL } from '@/windows/windows'
import { createTray } from '@/windows/tray'
import { leaveUserChannels, subscribeUserChannels } from './userChannels'

export const INVITE_DELAY_MS = 5_000

/** What the root component hands to its start-up: its dialogs and notices. */
export interface RootDialogs {
  about: () => { show(): unknown } | null
  updates: () => { show(options?: { forced?: boolean }): unknown } | null
  clearCache: () => { show(): unknown } | null
  invite: () => { show(): unknown } | null
  unlockNotice: () => UnlockNotify | null
}

export function useRootStartup(router: Router, dialogs: RootDialogs) {
  const ready = ref(false)
  const connecting = ref(true)
  /** An update was announced while a focus session ran. */
  const pendingUpdate = ref(false)

  const appStates = useAppStates()
  const label = windowLabel()
  const stops: Unlisten[] = []
  const timers: ReturnType<typeof setTimeout>[] = []
  let unmounted = false

  /** Keeps a listener's stop until unmount; one that arrives after unmount stops at once. */
  function keep(stop: Unlisten): void {
    if (unmounted) stop()
    else stops.push(stop)
  }

  async function on<T>(event: string, handler: (payload: T) => void): Promise<void> {
    try {
      keep(await listen<T>(event, handler))
    } catch (error) {
      console.error(`Failed to listen to ${event}:`, error)
    }
  }

  async function step(name: string, body: () => Promise<unknown> | unknown): Promise<void> {
    try {
      await body()
    } catch (error) {
      console.error(`Start-up step failed (${name}):`, error)
    }
  }

  const openUpdatesForced = () => dialogs.updates()?.show({ forced: true })

  // ---- signed-in transition ----
  /** Counts sign-ins and sign-outs: a whoami answer of an earlier sign-in subscribes nothing. */
  let signInTurn = 0

  async function onSignedIn(turn: number) {
    const users = useUserStore()
    let reply
    try {
      reply = await users.whoami()
    } catch (error) {
      console.error('whoami failed:', error)
      connecting.value = false
      return
    }
    try {
      const userId = (reply?.data as { user_id?: number } | undefined)?.user_id
      if (userId !== undefined && userId !== null) {
        const store = await openSettingsStore()
        await store.set('tnw_user_id', userId)
        await store.save()
        // Signed out (or in again) meanwhile: these channels would outlive their sign-in.
        if (turn === signInTurn) subscribeUserChannels(userId)
      }
      await useAiStore().initialize()
    } catch (error) {
      console.error('Signed-in set-up failed:', error)
    } finally {
      connecting.value = false
    }
    await checkInviteReminder()
  }

  async function checkInviteReminder() {
    try {
      const type = await (await openSettingsStore()).get('invite_reminder_type')
      if (type !== undefined && type !== null && (type as string) !== '') return
      await logInfo('No invite reminder settings found, showing InviteFriend modal')
      timers.push(
        setTimeout(() => {
          const invite = dialogs.invite()
          if (invite) invite.show()
          else void logWarn('growthLoopModal.value is null/undefined')
        }, INVITE_DELAY_MS),
      )
    } catch (error) {
      await logWarn(`Failed to check invite reminder settings: ${String(error)}`)
    }
  }

  watch(
    () => appStates.isLoggedIn,
    (loggedIn, was) => {
      if (loggedIn === was) return
      signInTurn++
      if (loggedIn) void onSignedIn(signInTurn)
    },
  )

  // ---- start-up ----
  async function start() {
    // 1. Unlock notices and the theme.
    await step('unlock notice', () => useAchievementStore().setUnlockNotifyRef(dialogs.unlockNotice()))
    await step('theme', loadThemePreference)
    await step('theme changes', async () => keep(await followThemePreference()))

    // 2. Menu events.
    await on('menu-about', () => dialogs.about()?.show())
    await on('menu-check-updates', () => dialogs.updates()?.show())
    await on('menu-clear-cache', () => dialogs.clearCache()?.show())
    await on('menu-logout', () => {
      signOut(router).catch((error) => console.error('Sign-out failed:', error))
    })

    // 5. Update announcements, held back while a focus session runs (listening before this
    // window's own first check can announce anything).
    await on<UpdateAvailable>(UPDATE_AVAILABLE_EVENT, (payload) => {
      if (payload?.isInSession === true) pendingUpdate.value = true
      else openUpdatesForced()
    })
    let lastSession = await activeSessionId()
    await step('session watch', async () => {
      const stop = await onActiveSessionChange((sessionId) => {
        const ended = lastSession !== null && sessionId === null
        lastSession = sessionId
        if (ended && pendingUpdate.value) {
          pendingUpdate.value = false
          openUpdatesForced()
        }
      })
      keep(stop)
    })

    // 6. The invite reminder.
    await on('show-invite-reminder', () => dialogs.invite()?.show())

    // A sign-out in any window removes the stored user: this window's user channels go with it.
    await step('user watch', async () => {
      const stop = await (await openSettingsStore()).onKeyChange('user', (user) => {
        if (user === undefined || user === null) leaveUserChannels()
      })
      keep(stop)
    })

    if (label === UPDATER_LABEL) {
      // 4. The updater window only shows its page.
      ready.value = true
      connecting.value = false
    } else {
      if (label === MAIN_LABEL) {
        // The session page lives in `main`; a session still marked as running when `main` loads
        // lost its page (a reload, or a crash): end its countdown and blocking.
        await step('left session', async () => {
          if ((await activeSessionId()) !== null) {
            await logWarn('A focus session was left without its leaving steps; stopping countdown and blocking')
            await runSessionLeavingSteps()
          }
        })
      }
      const permission = useAppPermission()
      if (!permission.isCertificateInstalled || permission.isCameraAllowed === CameraState.Unknown) {
        router.push('/permission').catch((error) => console.error('Failed to open the permission page:', error))
      }
      await step('tray', () => createTray({ signOut: () => signOut(router) }))
      await step('defaults', async () => {
        const store = await openSettingsStore()
        await writeMissingDefaults(store)
        appStates.isFreshStart = (await store.get('fresh')) === true
        await logInfo('Storage Initialize Completed')
      })
      await step('app state', async () => {
        const store = await openSettingsStore()
        appStates.isMainWindow = label === MAIN_LABEL
        appStates.isFullScreen = await currentWindow()
          .isMaximized()
          .catch(() => false)
        appStates.platform = await platform().catch(() => appStates.platform)
        const preset = await store.get('blocker_presets')
        if (preset === 'preset' || preset === 'custom') appStates.savedBlockerPreset = preset
        useQuickStartStore().load(await store.get('quick_start'))
        await logInfo('App State Initialize Completed')
      })
      await step('user', async () => {
        await restoreUser()
        await logInfo('User Info Initialize Completed')
      })
      ready.value = true
      if (!appStates.isLoggedIn) connecting.value = false
      if (!unmounted) UpdateChecker.start()
    }
  }

  onMounted(() => {
    void start()
  })

  onBeforeUnmount(() => {
    unmounted = true
    UpdateChecker.stop()
    stops.splice(0).forEach((stop) => stop())
    timers.splice(0).forEach((timer) => clearTimeout(timer))
  })

  return { ready, connecting, pendingUpdate }
}
