// What the real shell lets a window call, for the fake bridge: the grants of the manifest itself
// (manifest/tarnwell.json) and the operations the shell serves (src/host/served_operations.json,
// checked against the real app by tests/e2e/served_operations.test.mjs). Refusals use the shell's
// own texts (src/host/bridge_protocol.cpp, src/host/services.cpp).
import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../../..')
const readJson = (path: string) => JSON.parse(readFileSync(resolve(REPO, path), 'utf8'))

interface PermissionSet {
  identifier: string
  windows: string[]
  commands: string[]
}

const sets: PermissionSet[] = readJson('manifest/tarnwell.json').permissions.sets
const served: Record<string, string[]> = readJson('src/host/served_operations.json')

export const PLUGIN_PREFIX = 'plugin:'

export interface PluginName {
  service: string
  operation: string
}

/** Splits "plugin:<service>|<operation>"; a text refusal for malformed names. */
function parsePluginName(cmd: string): PluginName | string {
  const rest = cmd.slice(PLUGIN_PREFIX.length)
  const parts = rest.split('|')
  if (parts.length !== 2 || parts[0] === '' || parts[1] === '') {
    return `malformed platform command ${cmd}: expected plugin:<service>|<operation>`
  }
  return { service: parts[0]!, operation: parts[1]! }
}

function isGranted({ service, operation }: PluginName, label: string): boolean {
  const name = `${service}|${operation}`
  return sets.some((set) => set.windows.includes(label) && set.commands.includes(name))
}

function isServed({ service, operation }: PluginName): boolean {
  return served[service]?.includes(operation) ?? false
}

/** Why the real shell refuses `cmd` from window `label`, or null when it passes it to the service. */
export function platformRefusal(cmd: string, label: string): string | null {
  const name = parsePluginName(cmd)
  if (typeof name === 'string') return name
  if (!isGranted(name, label)) return `${name.service}.${name.operation} not allowed on window "${label}"`
  if (!isServed(name)) return `plugin:${name.service}|${name.operation} is not available in this version`
  return null
}

/** Event names the shell takes: 1 to 128 of letters, digits, "-", "/", ":" and "_". */
export const isValidEventName = (name: unknown): name is string => typeof name === 'string' && /^[A-Za-z0-9\-/:_]{1,128}$/.test(name)
