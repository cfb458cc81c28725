// The AI Agent settings: the coach switch, the model catalogue, the models on this machine and
// the one download that may run. The tab component only draws this state.
import { reactive } from 'vue'
import { emitEvent, invoke, listen, type Unlisten } from '@/native'
import type { ModelDownloadProgress } from '@/native/events'
import { openSettingsStore } from '@/settings/store'
import { useAiStore } from '@/stores/aiStore'
import type { Envelope } from '@/api/endpoints'

export interface CatalogueModel {
  id: number
  name: string
  size: string
  filename: string
}

export interface AiAgentDeps {
  /** The model catalogue reply (the store's `fetch`). */
  fetchCatalogue: () => Promise<Envelope>
  /** Waits before the finished download gives way to the table again. */
  wait: (ms: number) => Promise<void>
  /** Called when the user's switch change should reach the window's coach state. */
  setCoachEnabled: (on: boolean) => void
}

/** The model folder of a catalogue `filename`: the part before the first "/". */
export function modelFolder(filename: string): string {
  const slash = filename.indexOf('/')
  return slash >= 0 ? filename.slice(0, slash) : filename
}

/** A folder name that is safe to hand to `delete_model`. */
export function isSafeFolderName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !name.includes('/') && !name.includes('\0') && !name.includes('\\')
}

export function createAiAgent(overrides: Partial<AiAgentDeps> = {}) {
  const deps: AiAgentDeps = {
    fetchCatalogue: () => useAiStore().fetch(),
    wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    setCoachEnabled: (on) => {
      useAiStore().aiEnabled = on
    },
    ...overrides,
  }

  const state = reactive({
    enabled: false,
    selected: '',
    downloading: false,
    percent: 0,
    downloadedMB: '0',
    totalMB: '0',
    step: { current: 0, total: 0, fileType: '' },
    pendingDelete: null as CatalogueModel | null,
    models: [] as CatalogueModel[],
    downloaded: new Set<string>(),
    loading: false,
    enableDialogOpen: false,
    cancelDialogOpen: false,
  })

  let stopProgress: Unlisten | undefined
  let closed = false

  function resetProgress() {
    state.percent = 0
    state.downloadedMB = '0'
    state.totalMB = '0'
    state.step = { current: 0, total: 0, fileType: '' }
  }

  async function storeChoice(flag: boolean, model: string): Promise<void> {
    try {
      const store = await openSettingsStore()
      await store.set('ai_enabled', flag)
      await store.set('ai_active_model', model)
      await store.save()
    } catch (error) {
      console.error('Failed to save agent settings:', error)
    }
  }

  /** Tells every window (the coach test page among them) that the stored model changed. */
  async function announceModel(filename: string): Promise<void> {
    try {
      await emitEvent('ai-model-changed', { model: filename })
    } catch (error) {
      console.error('Failed to announce the model change:', error)
    }
  }

  async function refreshDownloaded(): Promise<void> {
    try {
      const folders = await invoke('get_downloaded_models', {})
      const found = new Set<string>()
      for (const folder of Array.isArray(folders) ? folders : []) {
        const entry = state.models.find((m) => m.filename.startsWith(`${folder}/`))
        if (entry) found.add(entry.filename)
      }
      state.downloaded = found
    } catch (error) {
      console.error('Failed to check downloaded models:', error)
    }
  }

  function onProgress(p: Partial<ModelDownloadProgress>) {
    if (!p || typeof p !== 'object') return
    if (typeof p.percent === 'number') state.percent = p.percent
    if (p.downloadedMB !== undefined && p.downloadedMB !== null && p.totalMB !== undefined && p.totalMB !== null) {
      state.downloadedMB = String(p.downloadedMB)
      state.totalMB = String(p.totalMB)
    }
    if (p.step !== undefined && p.step !== null && p.totalSteps !== undefined && p.totalSteps !== null) {
      state.step = { current: Number(p.step), total: Number(p.totalSteps), fileType: p.fileType ? String(p.fileType) : '' }
    }
  }

  /** Reads the stored choice, loads the catalogue and follows download progress. */
  async function open(): Promise<void> {
    closed = false
    try {
      const store = await openSettingsStore()
      const flag = await store.get('ai_enabled')
      if (typeof flag === 'boolean') state.enabled = flag
      const model = await store.get('ai_active_model')
      if (typeof model === 'string') state.selected = model
    } catch (error) {
      console.error('Failed to load agent settings:', error)
    }
    try {
      const stop = await listen('model-download-progress', (payload) => onProgress(payload))
      if (closed) stop()
      else stopProgress = stop
    } catch (error) {
      console.error('Failed to follow the model download:', error)
    }
    state.loading = true
    try {
      const reply = await deps.fetchCatalogue()
      if (reply?.status === 'success' && Array.isArray(reply.data)) {
        state.models = reply.data as CatalogueModel[]
        await refreshDownloaded()
        if (!state.selected && state.models.length > 0) state.selected = state.models[0]!.filename
      }
    } catch (error) {
      console.error('Failed to fetch models:', error)
    } finally {
      state.loading = false
    }
  }

  function close(): void {
    closed = true
    stopProgress?.()
    stopProgress = undefined
  }

  /** Every change of the switch while no download runs is stored with the selected model. */
  async function setEnabled(on: boolean): Promise<void> {
    state.enabled = on
    if (!state.downloading) await storeChoice(on, state.selected)
  }

  /** The user's own change of the switch. */
  async function toggle(on: boolean): Promise<void> {
    if (state.downloading) return
    deps.setCoachEnabled(on)
    await setEnabled(on)
    if (on && !state.downloaded.has(state.selected)) state.enableDialogOpen = true
  }

  async function downloadSelected(): Promise<void> {
    if (state.downloading) return
    state.downloading = true
    resetProgress()
    try {
      const entry = state.models.find((m) => m.filename === state.selected)
      if (!entry) throw new Error('Selected model not found')
      await invoke('download_model', { modelId: entry.id })
      state.downloaded = new Set([...state.downloaded, entry.filename])
      await storeChoice(true, entry.filename)
      await announceModel(entry.filename)
      await deps.wait(500)
      state.downloading = false
      state.percent = 0
      await setEnabled(true)
      deps.setCoachEnabled(true)
    } catch (error) {
      console.error('Failed to download model:', error)
      state.downloading = false
      resetProgress()
      state.enabled = false
      deps.setCoachEnabled(false)
      await storeChoice(false, state.selected)
    }
  }

  /** "Download & Enable" of the Enable dialog. */
  async function confirmEnable(): Promise<void> {
    state.enableDialogOpen = false
    await downloadSelected()
  }

  /** "Cancel" or the close button of the Enable dialog: the coach stays off. */
  async function dismissEnable(): Promise<void> {
    state.enableDialogOpen = false
    deps.setCoachEnabled(false)
    await setEnabled(false)
  }

  async function downloadModel(model: CatalogueModel): Promise<void> {
    if (state.downloading) return
    state.selected = model.filename
    await downloadSelected()
  }

  async function selectModel(model: CatalogueModel): Promise<void> {
    if (state.downloading || !state.downloaded.has(model.filename)) return
    state.selected = model.filename
    await storeChoice(state.enabled, model.filename)
    await announceModel(model.filename)
  }

  function askDelete(model: CatalogueModel): void {
    state.pendingDelete = model
  }

  function cancelDelete(): void {
    state.pendingDelete = null
  }

  async function confirmDelete(): Promise<void> {
    const model = state.pendingDelete
    state.pendingDelete = null
    if (!model) return
    try {
      const folder = modelFolder(model.filename)
      if (!isSafeFolderName(folder)) throw new Error(`Invalid model folder name: ${JSON.stringify(folder)}`)
      await invoke('delete_model', { folderName: folder })
      const left = new Set(state.downloaded)
      left.delete(model.filename)
      state.downloaded = left
      if (model.filename === state.selected) {
        state.enabled = false
        deps.setCoachEnabled(false)
        if (state.models.length > 0) state.selected = state.models[0]!.filename
        await storeChoice(false, state.selected)
        await announceModel(state.selected)
      }
    } catch (error) {
      console.error('Failed to delete model:', error)
    }
  }

  async function confirmCancelDownload(): Promise<void> {
    state.cancelDialogOpen = false
    try {
      await invoke('cancel_model_download', {})
    } catch (error) {
      console.error('Failed to cancel download:', error)
    }
    state.downloading = false
    resetProgress()
  }

  return {
    state,
    open,
    close,
    toggle,
    confirmEnable,
    dismissEnable,
    downloadModel,
    selectModel,
    askDelete,
    cancelDelete,
    confirmDelete,
    askCancelDownload: () => {
      state.cancelDialogOpen = true
    },
    keepDownloading: () => {
      state.cancelDialogOpen = false
    },
    confirmCancelDownload,
    refreshDownloaded,
  }
}

export type AiAgent = ReturnType<typeof createAiAgent>
