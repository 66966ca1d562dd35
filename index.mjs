// ES module entry: the same exports object as index.js, with each of its
// exports also available by name. The default export is that object, as
// importing the CommonJS entry directly would give.
import bindelta from './index.js';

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
} = bindelta;

export default bindelta;
