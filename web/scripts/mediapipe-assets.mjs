// Lays out the face detector's resource folder `public/mediapipe/` before the pages are built:
//   wasm/vision_wasm_internal.{js,wasm}      the detector runtime of @mediapipe/tasks-vision
//   models/blaze_face_short_range.tflite      BlazeFace short range from @mediapipe/face_detection,
//                                             with the model metadata the runtime needs
// Both come from installed npm packages; nothing is downloaded. The metadata is attached by
// tools/face-model/attach_metadata.py with Python readers and writers that flatc makes from the
// schemas in that folder (Debian flatbuffers-compiler and python3-flatbuffers). Files that are
// already up to date are left alone.
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { createHash } from 'node:crypto'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const repo = path.resolve(web, '..')
const out = path.join(web, 'public', 'mediapipe')
const tools = path.join(repo, 'tools', 'face-model')

// Debian's python3-flatbuffers is installed for the system interpreter, not for a pyenv one.
const PYTHON = process.env.TARNWELL_PYTHON || '/usr/bin/python3'
const FLATC = process.env.TARNWELL_FLATC || 'flatc'

const packageDir = (name) => path.join(web, 'node_modules', ...name.split('/'))
const visionDir = packageDir('@mediapipe/tasks-vision')
const faceDir = packageDir('@mediapipe/face_detection')

function sha256(file) {
  return createHash('sha256').update(readFileSync(file)).digest('hex')
}

function sameFile(a, b) {
  return existsSync(b) && statSync(a).size === statSync(b).size && sha256(a) === sha256(b)
}

function copyRuntime() {
  const dir = path.join(out, 'wasm')
  mkdirSync(dir, { recursive: true })
  for (const name of ['vision_wasm_internal.js', 'vision_wasm_internal.wasm']) {
    const from = path.join(visionDir, 'wasm', name)
    const to = path.join(dir, name)
    if (sameFile(from, to)) continue
    const tmp = `${to}.tmp-${process.pid}`
    copyFileSync(from, tmp)
    renameSync(tmp, to)
  }
}

function buildModel() {
  const source = path.join(faceDir, 'face_detection_short_range.tflite')
  const target = path.join(out, 'models', 'blaze_face_short_range.tflite')
  // Kept outside the public folder, so it is not shipped.
  const stamp = path.join(web, 'node_modules', '.tarnwell-face-model-stamp')
  const inputs = [source, ...['tflite_model.fbs', 'tflite_metadata.fbs', 'attach_metadata.py'].map((f) => path.join(tools, f))]
  const key = createHash('sha256')
  for (const file of inputs) key.update(readFileSync(file))
  const wanted = key.digest('hex')
  if (existsSync(target) && existsSync(stamp) && readFileSync(stamp, 'utf8') === `${wanted} ${sha256(target)}`) return

  mkdirSync(path.dirname(target), { recursive: true })
  const generated = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-face-model-'))
  try {
    execFileSync(FLATC, ['--python', '-o', generated, path.join(tools, 'tflite_model.fbs'), path.join(tools, 'tflite_metadata.fbs')], {
      stdio: 'inherit',
    })
    execFileSync(PYTHON, [path.join(tools, 'attach_metadata.py'), '--generated', generated, '--input', source, '--output', target], {
      stdio: 'inherit',
    })
  } finally {
    rmSync(generated, { recursive: true, force: true })
  }
  writeFileSync(stamp, `${wanted} ${sha256(target)}`)
}

try {
  copyRuntime()
  buildModel()
} catch (error) {
  console.error(`mediapipe-assets: ${error.message}`)
  console.error('mediapipe-assets: the face detector needs flatbuffers-compiler and python3-flatbuffers (scripts/setup.sh installs them)')
  process.exit(1)
}
