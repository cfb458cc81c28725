// A stand-in for @mediapipe/tasks-vision in page tests (use with
// `vi.mock('@mediapipe/tasks-vision', () => import('./support/fakeVision'))`): the detector's
// answers and what the pages asked of it are in `visionRuntime`.
export const visionRuntime = {
  /** What every detectForVideo answers. */
  detections: [] as unknown[],
  /** The options of every detector made. */
  createOptions: [] as unknown[],
  filesetBases: [] as string[],
  /** When set, making a detector fails with it. */
  failWith: undefined as unknown,
  detectCalls: 0,
  runningModes: [] as string[],
  closed: 0,
  reset(): void {
    Object.assign(this, { detections: [], createOptions: [], filesetBases: [], failWith: undefined, detectCalls: 0, runningModes: [], closed: 0 })
  },
}

export const FilesetResolver = {
  forVisionTasks: async (base: string) => {
    visionRuntime.filesetBases.push(base)
    return { wasmLoaderPath: `${base}/vision_wasm_internal.js`, wasmBinaryPath: `${base}/vision_wasm_internal.wasm` }
  },
}

export const FaceDetector = {
  createFromOptions: async (_fileset: unknown, options: unknown) => {
    visionRuntime.createOptions.push(options)
    if (visionRuntime.failWith !== undefined) throw visionRuntime.failWith
    return {
      detectForVideo: () => {
        visionRuntime.detectCalls++
        return { detections: visionRuntime.detections }
      },
      setOptions: async (o: { runningMode: string }) => {
        visionRuntime.runningModes.push(o.runningMode)
      },
      close: () => {
        visionRuntime.closed++
      },
    }
  },
}
