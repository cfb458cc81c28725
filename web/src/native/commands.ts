// The application's own native commands, by name, with their argument objects (camelCase keys)
// and answers. Calls go over the bridge as `invoke(name, args)`.
import { invokeRaw } from './bridge'
import type { JsonObject, JsonValue } from './types'

type NoArgs = Record<string, never>

export interface Insight {
  category: string
  text: string
}

export interface CommandMap {
  start_timer: { args: { initialSeconds: number }; result: null }
  stop_timer: { args: NoArgs; result: null }
  get_remaining_seconds: { args: { startDate: string; endDate: string }; result: number }
  get_elapsed_seconds: { args: { startDate: string; endDate: string }; result: number }
  send_notification: { args: { title: string; body: string }; result: null }
  schedule_invite_reminder: { args: { reminderType: string; days?: number | null }; result: string }
  authenticate: { args: NoArgs; result: string }
  start_presence_detector: { args: { cameraIndex?: string | null }; result: null }
  stop_presence_detector: { args: NoArgs; result: string }
  is_presence_detector_running: { args: NoArgs; result: boolean }
  exchange_code_for_token: { args: { code: string }; result: null }
  who_am_i: { args: NoArgs; result: JsonValue }
  get_huddles: { args: NoArgs; result: JsonValue }
  get_tasks: { args: { huddleId: number }; result: JsonValue }
  sync_org_uuid: { args: NoArgs; result: null }
  open_slack_oauth: { args: { clientId: string; redirectUri: string; userScope: string }; result: string }
  set_presence: { args: { duration: number }; result: string }
  get_tracks: { args: NoArgs; result: JsonValue }
  download_track: { args: { trackId: number }; result: string }
  start_pac_server: { args: { port: number; mitmPort: number; blockedDomains: string[] }; result: null }
  stop_pac_server: { args: NoArgs; result: null }
  is_pac_server_running: { args: NoArgs; result: boolean }
  start_mitm: { args: { domains: string[] }; result: null }
  stop_mitm: { args: NoArgs; result: null }
  is_mitm_server_running: { args: NoArgs; result: boolean }
  enable_proxy: { args: { port: number }; result: null }
  disable_proxy: { args: NoArgs; result: null }
  check_proxy_status: { args: NoArgs; result: boolean }
  generate_new_keypair: { args: { domains: string[] }; result: string }
  check_certificate: { args: NoArgs; result: 'OK' | 'NOT_OK' | 'NOT_FOUND' }
  install_certificate: { args: NoArgs; result: string }
  uninstall_certificate: { args: NoArgs; result: null }
  get_certificate_path: { args: NoArgs; result: string }
  reset_camera_permission: { args: { origin: string }; result: null }
  ai_greet_user: { args: { userName: string }; result: string }
  ai_ask: { args: { prompt: string }; result: string }
  ai_generate_insights: { args: { userStats: JsonValue }; result: Insight[] }
  ai_encourage_start: { args: { userName: string; sessionCompleted?: number | null }; result: string }
  ai_encourage_next_day: { args: { userName: string; sessionCompleted?: number | null }; result: string }
  download_model: { args: { modelId: number }; result: string }
  cancel_model_download: { args: NoArgs; result: null }
  get_downloaded_models: { args: NoArgs; result: string[] }
  delete_model: { args: { folderName: string }; result: null }
  test_model: { args: NoArgs; result: null }
  run_piper_to_file: { args: { text: string }; result: string }
}

export type CommandName = keyof CommandMap
export type CommandArgs<C extends CommandName> = CommandMap[C]['args']
export type CommandResult<C extends CommandName> = CommandMap[C]['result']

type ArgsParam<C extends CommandName> = NoArgs extends CommandArgs<C>
  ? [args?: CommandArgs<C>]
  : [args: CommandArgs<C>]

/**
 * Calls one of the application's commands. Resolves with its answer; rejects with a NativeError
 * whose message is the command's error text.
 */
export function invoke<C extends CommandName>(name: C, ...args: ArgsParam<C>): Promise<CommandResult<C>> {
  return invokeRaw(name, (args[0] ?? {}) as JsonObject) as Promise<CommandResult<C>>
}
