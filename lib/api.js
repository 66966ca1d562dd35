'use strict';
// The exports callers see, in the order of the native export table: the
// seven synchronous path functions and the three task classes as the native
// module defines them (getPatchInfoSync with its `header` option in front),
// and in front of the native entries that take plain
// values, diff, patch, verifyPatch, the four Buffer calls and, after them,
// createPatchStream (lib/patch_stream.js). These check their options and
// views here (lib/options.js) and run their tasks through lib/watch.js;
// the paths are still converted natively, before the options are looked
// at, with the conversion's own texts.
const { constants: { MAX_LENGTH } } = require('node:buffer');
const native = require('./native');
const { readDiffOptions, readPatchOptions, readVerifyOptions, readInfoOptions, readView, plainTail } = require('./options');
const { readPatchHeader } = require('./patch_header');
const { runTask, startTask } = require('./watch');
const { PatchStream } = require('./patch_stream');

// A diff's phases: those of the full index, then those of the bounded search.
const DIFF = { phases: ['index', 'search', 'write', 'blocks', 'match', 'write'], writes: true };
const PATCH = { phases: ['apply', 'write'], writes: true };
const VERIFY = { phases: ['apply'], writes: false };

// A path that is not a string: the native entry's conversion throws its
// error (code "StringExpected"), as the synchronous twin's would.
function checkPaths(entry, oldPath, newPath, patchPath) {
  if (typeof oldPath !== 'string' || typeof newPath !== 'string' || typeof patchPath !== 'string') {
    entry(oldPath, newPath, patchPath);
  }
}

function diff(oldPath, newPath, patchPath, options) {
  checkPaths(native.startDiff, oldPath, newPath, patchPath);
  const values = readDiffOptions(options);
  return runTask(native, DIFF, values,
    (report, done) => native.startDiff(oldPath, newPath, patchPath, ...plainTail(values), report, done));
}

function patch(oldPath, newPath, patchPath, options) {
  checkPaths(native.startPatch, oldPath, newPath, patchPath);
  const values = readPatchOptions(options);
  return runTask(native, PATCH, values,
    (report, done) => native.startPatch(oldPath, newPath, patchPath, ...plainTail(values), report, done));
}

function verifyPatch(oldPath, newPath, patchPath, options) {
  checkPaths(native.startVerify, oldPath, newPath, patchPath);
  const values = readVerifyOptions(options);
  return runTask(native, VERIFY, values,
    (report, done) => native.startVerify(oldPath, newPath, patchPath, ...plainTail(values), report, done));
}

// The native answer, from the file's metadata; with `header: true`, also
// what the patch's header holds, read from its first bytes (null for a
// patch without one, or for anything but a regular file).
function getPatchInfoSync(patchPath, options) {
  const info = native.getPatchInfoSync(patchPath);
  if (options === undefined || !readInfoOptions(options).header) return info;
  return { ...info, header: readPatchHeader(patchPath) };
}

// A patch of bytes gives at most the largest Buffer the runtime allows,
// unless a smaller cap is asked for.
function bufferPatchOptions(options) {
  const values = readPatchOptions(options);
  if (values.maxOutputSize < 0 || values.maxOutputSize > MAX_LENGTH) values.maxOutputSize = MAX_LENGTH;
  return values;
}

function diffBuffersSync(oldBuf, newBuf, options) {
  readView(oldBuf, 'oldBuf');
  readView(newBuf, 'newBuf');
  return native.diffBuffersSync(oldBuf, newBuf, ...plainTail(readDiffOptions(options)));
}

function patchBuffersSync(oldBuf, patchBuf, options) {
  readView(oldBuf, 'oldBuf');
  readView(patchBuf, 'patch');
  return native.patchBuffersSync(oldBuf, patchBuf, ...plainTail(bufferPatchOptions(options)));
}

function diffBuffers(oldBuf, newBuf, options) {
  readView(oldBuf, 'oldBuf');
  readView(newBuf, 'newBuf');
  const values = readDiffOptions(options);
  return runTask(native, DIFF, values,
    (report, done) => native.startDiffBuffers(oldBuf, newBuf, ...plainTail(values), report, done));
}

function patchBuffers(oldBuf, patchBuf, options) {
  readView(oldBuf, 'oldBuf');
  readView(patchBuf, 'patch');
  const values = bufferPatchOptions(options);
  return runTask(native, PATCH, values,
    (report, done) => native.startPatchBuffers(oldBuf, patchBuf, ...plainTail(values), report, done));
}

// A Writable that applies the patch written into it; its options are
// patch()'s. The native entry hands back the socket's writing end and the
// cancel function; the stream stops the task as an abort would.
function createPatchStream(oldPath, newPath, options) {
  if (typeof oldPath !== 'string' || typeof newPath !== 'string') native.startPatchStream(oldPath, newPath);
  const values = readPatchOptions(options);
  let fd;
  const { promise, stop } = startTask(native, PATCH, values, (report, done) => {
    const channel = native.startPatchStream(oldPath, newPath, ...plainTail(values), report, done);
    fd = channel.fd;
    return channel.cancel;
  });
  return new PatchStream({ fd, done: promise, stop });
}

module.exports = {
  diffSync: native.diffSync,
  patchSync: native.patchSync,
  verifyPatchSync: native.verifyPatchSync,
  getPatchInfoSync,
  getFileSizeSync: native.getFileSizeSync,
  checkFileAccessSync: native.checkFileAccessSync,
  getCompressionRatioSync: native.getCompressionRatioSync,
  diff,
  patch,
  verifyPatch,
  DiffTask: native.DiffTask,
  PatchTask: native.PatchTask,
  VerifyPatchTask: native.VerifyPatchTask,
  diffBuffersSync,
  patchBuffersSync,
  diffBuffers,
  patchBuffers,
  createPatchStream,
};
// The native half of createPatchStream, on the exports object but hidden,
// as it was when the native exports were the package's.
Object.defineProperty(module.exports, 'startPatchStream', { value: native.startPatchStream, enumerable: false });
