// One question to the coach: refresh the user, build the prompt of the kind, ask the local model.
import { ref } from 'vue'
import { invoke } from '@/native'
import { useUserStore } from '@/stores/userStore'
import { buildCoachPrompt } from './prompts'

export interface AskCoachDeps {
  refreshUser: () => Promise<unknown>
  userMeta: () => unknown
  ask: (prompt: string) => Promise<string>
}

const defaultDeps = (): AskCoachDeps => {
  const user = useUserStore()
  return {
    refreshUser: () => user.whoami(),
    userMeta: () => user.tnwUserMeta,
    ask: async (prompt) => String(await invoke('ai_ask', { prompt })),
  }
}

/** The model's answer to the question of that kind; failures reach the caller. */
export async function askCoach(kind: string, deps: AskCoachDeps = defaultDeps()): Promise<string> {
  await deps.refreshUser()
  const meta = deps.userMeta()
  const prompt = buildCoachPrompt(kind, meta)
  const stats = meta && typeof meta === 'object' ? (meta as Record<string, unknown>).stats : undefined
  console.log('Coach statistics:', stats)
  console.log('Coach prompt:', prompt)
  return deps.ask(prompt)
}

/** Whether the coach prompt panel is shown below the title bar (the title bar's coach mark toggles it). */
export const coachPanelOpen = ref(false)
