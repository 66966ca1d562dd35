// ES module entry: the same native exports object as index.js, with each of
// its exports also available by name. The default export is that object, as
// importing the CommonJS entry directly would give.
import native from './index.js';

export const {
  diffSync,
  patchSync,
  verifyPatchSync,
  getPatchInfoSync,
  getFileSizeSync,
  checkFileAccessSync,
  getCompressionRatioSync,
  diff,
  patch,
  verifyPatch,
  DiffTask,
  PatchTask,
  VerifyPatchTask,
  diffBuffersSync,
  patchBuffersSync,
  diffBuffers,
  patchBuffers,
  createPatchStream,
} = native;

export default native;
