// The blocking choice shared by the join dialog's `blocker` panel and the wizard's "Website
// Blocker" dialog: preset categories or the user's own blocklist, with the list editor.
import { computed, onMounted, ref } from 'vue'
import { toast } from '@/composables/toast'
import { LIST_UPDATED_TOAST } from '@/lobby/texts'
import { PRESET_CATEGORIES, type BlockerPreset } from '@/settings/keys'
import { openSettingsStore, storedBlocklist } from '@/settings/store'
import { useAppStates } from '@/stores/appStates'

export const CATEGORY_LABELS: Record<(typeof PRESET_CATEGORIES)[number], string> = {
  social: 'Social Media',
  communication: 'Communication',
  news: 'News',
  gaming: 'Gaming',
  finance: 'Finance & Crypto',
  commerce: 'E-Commerce',
}

export interface BlockerChoiceOptions {
  // Where the mode shown first comes from.
  initialMode: () => Promise<BlockerPreset>
  // Whether saving also stores the ticked categories.
  storeSelection: boolean
  // Called after the choice was stored, or when it is discarded.
  done: () => void
}

export function useBlockerChoice(options: BlockerChoiceOptions) {
  const appStates = useAppStates()
  const loading = ref(true)
  const view = ref<'main' | 'list'>('main')
  const mode = ref<BlockerPreset>('preset')
  const ticked = ref<string[]>([])
  const urls = ref<string[]>([])
  const editing = ref<string[]>([])
  const saving = ref(false)
  const custom = computed(() => mode.value === 'custom')

  function setMode(next: BlockerPreset) {
    mode.value = next
    ticked.value = next === 'preset' ? [...PRESET_CATEGORIES] : []
  }

  async function loadBlocklist() {
    const list = await storedBlocklist()
    urls.value = Array.isArray(list?.urls) ? list.urls.filter((url): url is string => typeof url === 'string') : []
  }

  onMounted(async () => {
    try {
      setMode(await options.initialMode())
      await loadBlocklist()
    } catch (error) {
      console.warn('blocker choice not read:', error)
    }
    loading.value = false
  })

  function openEditor() {
    editing.value = [...urls.value]
    view.value = 'list'
  }

  async function save() {
    saving.value = true
    try {
      const store = await openSettingsStore()
      if (view.value === 'list') {
        await store.set('blocklist', { urls: [...editing.value] })
        await loadBlocklist()
        toast.success(LIST_UPDATED_TOAST)
        view.value = 'main'
      } else {
        await store.set('blocker_presets', mode.value)
        if (options.storeSelection) await store.set('blocker_presets_selected', [...ticked.value])
        appStates.savedBlockerPreset = mode.value
        await store.save()
        options.done()
      }
    } catch (error) {
      console.error('blocker choice not stored:', error)
      toast.error(String(error instanceof Error ? error.message : error))
    } finally {
      saving.value = false
    }
  }

  function discard() {
    if (view.value === 'list') view.value = 'main'
    else options.done()
  }

  return { loading, view, mode, ticked, urls, editing, saving, custom, setMode, openEditor, save, discard }
}
