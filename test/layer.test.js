'use strict';
// The JavaScript layer in front of the native module: its option readers,
// which other code of the package reuses, and the native entries behind
// it, which take plain values and must refuse anything else when called
// through the .node file directly.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const bindelta = require('..');
const native = require('../lib/native');
const { readDiffOptions, readPatchOptions, readVerifyOptions, readView, plainTail } = require('../lib/options');
const { scratchDir, random } = require('./helpers');

// An options object that records the order its properties are read in.
function recording(values = {}) {
  const reads = [];
  const proxy = new Proxy(values, { get(target, name) { reads.push(name); return target[name]; } });
  return { proxy, reads };
}

test('the readers give plain values with the defaults filled in, reading each property once, in order', () => {
  const signal = new AbortController().signal;
  const onProgress = () => {};
  const cases = [
    [readDiffOptions, undefined, { signal: undefined, onProgress: undefined, memoryLimit: -1, level: 3,
      checksum: false, header: false, format: 1, mode: -1 }],
    [readDiffOptions, { format: 2 }, { signal: undefined, onProgress: undefined, memoryLimit: -1, level: 22,
      checksum: false, header: false, format: 2, mode: -1 }],
    [readDiffOptions, { format: 2, level: 5, checksum: true, header: true, mode: 0o640, memoryLimit: 7, signal, onProgress },
      { signal, onProgress, memoryLimit: 7, level: 5, checksum: true, header: true, format: 2, mode: 0o640 }],
    [readPatchOptions, null, { signal: undefined, onProgress: undefined, memoryLimit: -1, maxOutputSize: -1, mode: -1 }],
    [readPatchOptions, { maxOutputSize: 0, mode: 0, level: 'ignored' },
      { signal: undefined, onProgress: undefined, memoryLimit: -1, maxOutputSize: 0, mode: 0 }],
    [readVerifyOptions, { maxOutputSize: 9, mode: 'ignored' },
      { signal: undefined, onProgress: undefined, memoryLimit: -1, maxOutputSize: 9 }],
  ];
  for (const [read, options, want] of cases) assert.deepEqual(read(options), want, JSON.stringify(options));

  const orders = [
    [readDiffOptions, ['signal', 'onProgress', 'memoryLimit', 'level', 'checksum', 'header', 'format', 'mode']],
    [readPatchOptions, ['signal', 'onProgress', 'memoryLimit', 'maxOutputSize', 'mode']],
    [readVerifyOptions, ['signal', 'onProgress', 'memoryLimit', 'maxOutputSize']],
  ];
  for (const [read, want] of orders) {
    const { proxy, reads } = recording();
    read(proxy);
    assert.deepEqual(reads, want, read.name);
  }
  assert.deepEqual(plainTail(readPatchOptions({ maxOutputSize: 4 })), [3, false, 1, false, -1, 4, -1]);
});

test('a wrong value is described as Node describes it, strings cut after 31 bytes of UTF-8', () => {
  const what = 'The "options.level" property must be an integer from 1 to 22. Received ';
  const cases = [
    ['9', "type string ('9')"],
    ['a'.repeat(31), `type string ('${'a'.repeat(31)}')`],
    ['a'.repeat(32), `type string ('${'a'.repeat(31)}...')`],
    // A character is never split; an unpaired surrogate shows as U+FFFD.
    ['a'.repeat(29) + '\u00e9\u00e9', `type string ('${'a'.repeat(29)}\u00e9...')`],
    ['\ud800', "type string ('\ufffd')"],
    [true, 'type boolean (true)'],
    [null, 'null'],
    [{}, 'an instance of Object'],
    [[1], 'an instance of Object'],
    [() => 1, 'function'],
    [Symbol('s'), 'type symbol'],
    [1n, 'type bigint'],
  ];
  for (const [level, shown] of cases) {
    assert.throws(() => readDiffOptions({ level }),
      (err) => err instanceof TypeError && err.code === 'ERR_INVALID_ARG_TYPE' && err.message === what + shown,
      shown);
  }
  assert.throws(() => readDiffOptions({ level: -0.5 }),
    { code: 'ERR_INVALID_ARG_VALUE', message: what + 'type number (-0.5)' });
  assert.equal(readView(new DataView(new ArrayBuffer(2)), 'x').byteLength, 2);
  assert.throws(() => readView(new ArrayBuffer(2), 'patch'), {
    code: 'ERR_INVALID_ARG_TYPE',
    message: 'The "patch" argument must be an instance of Buffer, TypedArray, or DataView. Received an instance of Object',
  });
});

test('the native entries take plain values only: anything else is a TypeError, paths still convert first', () => {
  const buf = Buffer.from('abc');
  const tail = [3, false, 1, false, -1, -1, -1];
  const done = () => {};
  const refused = [
    ['startDiff without a tail', () => native.startDiff('a', 'b', 'c')],
    ['startDiff level 0', () => native.startDiff('a', 'b', 'c', 0, false, 1, false, -1, -1, -1, undefined, done)],
    ['startPatch maxOutputSize as a string', () => native.startPatch('a', 'b', 'c', 3, false, 1, false, -1, '5', -1, undefined, done)],
    ['startVerify without done', () => native.startVerify('a', 'b', 'c', ...tail, undefined, undefined)],
    ['startDiff mode past 0o7777', () => native.startDiff('a', 'b', 'c', 3, false, 1, false, -1, -1, 0o10000, undefined, done)],
    ['startDiff an options object', () => native.startDiff('a', 'b', 'c', { level: 3 })],
    ['diffBuffersSync a string', () => native.diffBuffersSync('old', buf, ...tail)],
    ['patchBuffersSync an ArrayBuffer', () => native.patchBuffersSync(buf, new ArrayBuffer(1), ...tail)],
    ['patchBuffersSync checksum as a number', () => native.patchBuffersSync(buf, buf, 3, 1, 1, false, -1, -1, -1)],
    ['startDiffBuffers report not a function', () => native.startDiffBuffers(buf, buf, ...tail, 5, done)],
    ['startPatchBuffers memoryLimit 1.5', () => native.startPatchBuffers(buf, buf, 3, false, 1, false, 1.5, -1, -1, undefined, done)],
  ];
  for (const [label, call] of refused) {
    assert.throws(call, (err) => err instanceof TypeError && err.code === 'ERR_INVALID_ARG_TYPE' &&
      err.message === 'bindelta: invalid native argument', label);
  }
  assert.throws(() => native.startDiff(42, {}, 'c'), { code: 'StringExpected', message: /`Number 42 `/ });
  assert.equal(native.stopTasks('ignored'), undefined);
});

test('an option getter that detaches an input of a Buffer call finds it read as empty, never read from freed memory', async (t) => {
  const dir = scratchDir(t);
  const old = random(7, 64 * 1024);
  for (const [name, call] of [['diffBuffersSync', bindelta.diffBuffersSync], ['diffBuffers', bindelta.diffBuffers]]) {
    const input = random(8, 64 * 1024);
    const options = {
      get level() {
        structuredClone(input.buffer, { transfer: [input.buffer] });
        return 3;
      },
    };
    const patch = await call(old, input, options);
    assert.equal(input.byteLength, 0, name);
    assert.deepEqual(bindelta.patchBuffersSync(old, patch), Buffer.alloc(0), name);
  }
  // The file calls are unaffected: a getter runs before anything is read.
  fs.writeFileSync(path.join(dir, 'old'), old);
  fs.writeFileSync(path.join(dir, 'new'), 'n');
  await bindelta.diff(path.join(dir, 'old'), path.join(dir, 'new'), path.join(dir, 'p'), { get level() { return 4; } });
  assert.equal(bindelta.verifyPatchSync(path.join(dir, 'old'), path.join(dir, 'new'), path.join(dir, 'p')), true);
});

test('a signal whose addEventListener is not a function rejects the call with the TypeError, and nothing runs', async (t) => {
  const dir = scratchDir(t);
  const [oldPath, newPath, patchPath, out] = ['old', 'new', 'patch', 'out'].map((name) => path.join(dir, name));
  fs.writeFileSync(oldPath, random(1, 4096));
  fs.writeFileSync(newPath, random(2, 4096));
  bindelta.diffSync(oldPath, newPath, patchPath);
  const signal = new AbortController().signal;
  signal.addEventListener = 5;
  for (const [name, call] of [
    ['diff', () => bindelta.diff(oldPath, newPath, out, { signal })],
    ['patch', () => bindelta.patch(oldPath, out, patchPath, { signal })],
    ['verifyPatch', () => bindelta.verifyPatch(oldPath, newPath, patchPath, { signal })],
  ]) {
    const promise = call();
    assert.ok(promise instanceof Promise, name);
    await assert.rejects(promise, (err) => err instanceof TypeError && /addEventListener/.test(err.message), name);
    assert.equal(fs.existsSync(out), false, name);
  }
});
