// The native presence detector: a camera reader run by the core, whose `presence-score` events
// are the samples of the presence timeline.
import { reactive } from 'vue'
import { invoke, listen, logInfo, type Unlisten } from '@/native'
import { toast } from '@/composables/toast'

export interface NativeDetectorState {
  isRunning: boolean
  currentScore: number
  isPresent: boolean
  error: string | null
  /** Counts `presence-score` events; each change is one sample. */
  scoreUpdateCounter: number
}

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message
  if (typeof failure === 'string') return failure
  return ''
}

export class NativePresenceDetector {
  readonly state: NativeDetectorState = reactive({
    isRunning: false,
    currentScore: 0,
    isPresent: false,
    error: null,
    scoreUpdateCounter: 0,
  })
  private unlisteners: Unlisten[] = []
  private stopping = false

  async startDetector(cameraIndex = 0): Promise<void> {
    const index = Math.max(0, Math.floor(Number.isFinite(cameraIndex) ? cameraIndex : 0))
    void logInfo(`Starting presence detector with camera index: ${index}`)
    try {
      if (this.unlisteners.length === 0) {
        this.unlisteners.push(
          await listen('presence-score', (payload) => {
            this.state.currentScore = typeof payload?.score === 'number' ? payload.score : 0
            this.state.isPresent = payload?.present === true
            this.state.scoreUpdateCounter++
          }),
        )
        this.unlisteners.push(
          await listen('presence-error', (payload) => {
            this.state.error = String(payload)
            console.error('Presence detector error:', payload)
            toast.warning(`Presence detection error: ${String(payload)}`)
          }),
        )
      }
      await invoke('start_presence_detector', { cameraIndex: String(index) })
      this.state.isRunning = true
      this.state.error = null
      void logInfo('Presence detector started successfully')
    } catch (failure) {
      // The listeners stay: a detector that already runs keeps feeding samples.
      this.state.error = messageOf(failure) || 'Failed to start presence detector'
      console.error('Failed to start presence detector:', failure)
      void logInfo(`Failed to start presence detector: ${messageOf(failure) || String(failure)}`)
    }
  }

  async stopDetector(): Promise<void> {
    void logInfo('Stopping presence detector')
    this.stopping = true
    this.removeListeners()
    try {
      await invoke('stop_presence_detector')
      void logInfo('Presence detector stopped successfully')
    } catch (failure) {
      console.warn('Stop detector invoke error (may be already stopped):', failure)
      void logInfo(`Stop detector warning: ${messageOf(failure) || String(failure)}`)
    } finally {
      this.stopping = false
      this.state.isRunning = false
      this.state.currentScore = 0
      this.state.isPresent = false
    }
  }

  /** The component goes: listeners removed, a running detector stopped. */
  async dispose(): Promise<void> {
    this.removeListeners()
    if (!this.state.isRunning || this.stopping) return
    try {
      await invoke('stop_presence_detector')
      console.log('Presence detector stopped on unmount')
    } catch (failure) {
      console.warn('Stop detector invoke error (may be already stopped):', failure)
    }
    this.state.isRunning = false
  }

  private removeListeners(): void {
    for (const stop of this.unlisteners.splice(0)) {
      try {
        stop()
      } catch (error) {
        console.error('could not remove a presence listener:', error)
      }
    }
  }
}
