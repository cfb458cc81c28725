// Counts the video pictures a page hands to WebGL: the face detector uploads each picture it
// analyses once (texImage2D with the video element as its source), so this is its frame count,
// read the same way in the app and in the reference. Answers a function reading the count.
export function countVideoUploads(target = window) {
  if (!target.__benchVideoUploads) {
    target.__benchVideoUploads = { count: 0 }
    for (const type of [target.WebGLRenderingContext, target.WebGL2RenderingContext]) {
      if (!type) continue
      const upload = type.prototype.texImage2D
      type.prototype.texImage2D = function (...args) {
        if (args[args.length - 1] instanceof target.HTMLVideoElement) target.__benchVideoUploads.count += 1
        return upload.apply(this, args)
      }
    }
  }
  return () => target.__benchVideoUploads.count
}
