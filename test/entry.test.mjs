// The two entries: require('bindelta') is the exports object of lib/api.js,
// in the native export table's order with createPatchStream added after it
// (getPatchInfoSync's `header` option in front of its native call),
// and import from 'bindelta' offers each of its exports by name.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import * as esm from 'bindelta';
import bindeltaDefault, { diff, patchSync } from 'bindelta';

const require = createRequire(import.meta.url);
const cjs = require('bindelta');

const EXPORTS = [
  'diffSync', 'patchSync', 'verifyPatchSync', 'getPatchInfoSync', 'getFileSizeSync',
  'checkFileAccessSync', 'getCompressionRatioSync', 'diff', 'patch', 'verifyPatch',
];
const CLASSES = ['DiffTask', 'PatchTask', 'VerifyPatchTask'];
const BUFFER_EXPORTS = ['diffBuffersSync', 'patchBuffersSync', 'diffBuffers', 'patchBuffers'];
const ADDED = ['createPatchStream'];

test('require gives the exports in table order; the synchronous path calls and the classes are the native ones', () => {
  assert.equal(cjs, require('../lib/api.js'));
  const native = require('../build/Release/bindelta.node');
  // getPatchInfoSync has its `header` option in front of the native call,
  // which without it answers alone.
  const wrapped = new Set(['getPatchInfoSync']);
  for (const name of [...EXPORTS.slice(0, 7), ...CLASSES]) {
    if (!wrapped.has(name)) assert.equal(cjs[name], native[name], name);
  }
  assert.deepEqual(cjs.getPatchInfoSync('package.json'), native.getPatchInfoSync('package.json'));
  assert.throws(() => cjs.getPatchInfoSync(42), (err) => {
    assert.throws(() => native.getPatchInfoSync(42), { code: err.code, message: err.message });
    return true;
  });
  const keys = Object.keys(cjs);
  assert.deepEqual(keys.slice(0, EXPORTS.length), EXPORTS);
  assert.deepEqual(keys.slice(EXPORTS.length, EXPORTS.length + CLASSES.length).sort(), [...CLASSES].sort());
  assert.deepEqual(keys.slice(EXPORTS.length + CLASSES.length), [...BUFFER_EXPORTS, ...ADDED]);
});

test('import gives the same values by name, and the object as default', () => {
  assert.equal(bindeltaDefault, cjs);
  assert.equal(diff, cjs.diff);
  assert.equal(patchSync, cjs.patchSync);
  assert.deepEqual(Object.keys(esm).sort(), [...EXPORTS, ...CLASSES, ...BUFFER_EXPORTS, ...ADDED, 'default'].sort());
  for (const name of [...EXPORTS, ...CLASSES, ...BUFFER_EXPORTS, ...ADDED]) {
    assert.equal(typeof esm[name], 'function', name);
    assert.equal(esm[name], cjs[name], name);
  }
});
