'use strict';
// The diff and the patch of buffers: the file functions' bytes and errors,
// any ArrayBuffer view as input, and inputs that JavaScript changes or
// detaches while a promise-returning call runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const bindelta = require('..');
const { scratchDir, random } = require('./helpers');

// An old file and a new one that shares most of it, moved and edited.
function pair(size, seed = 7) {
  const old = random(seed, size);
  const edit = random(seed + 1, 999);
  const cut = size >> 1;
  const newer = Buffer.concat([old.subarray(cut), edit, old.subarray(0, cut)]);
  for (let i = 0; i < newer.length; i += 4099) newer[i] ^= 0x5a;
  return { old, newer };
}

const OPTIONS = [{}, { format: 2 }, { level: 1 }, { level: 19, checksum: true }, { format: 2, level: 5 }];

test('the patch of buffers is byte for byte the patch file, and patches back, in every form', async (t) => {
  const dir = scratchDir(t);
  const { old, newer } = pair(300000);
  const [o, n, p] = ['old', 'new', 'patch'].map((name) => path.join(dir, name));
  fs.writeFileSync(o, old);
  fs.writeFileSync(n, newer);
  for (const options of OPTIONS) {
    await bindelta.diff(o, n, p, options);
    const expected = fs.readFileSync(p);
    const made = bindelta.diffBuffersSync(old, newer, options);
    assert.ok(Buffer.isBuffer(made));
    assert.ok(made.equals(expected), `sync ${JSON.stringify(options)}`);
    assert.ok((await bindelta.diffBuffers(old, newer, options)).equals(expected), `async ${JSON.stringify(options)}`);
    const rebuilt = bindelta.patchBuffersSync(old, expected);
    assert.ok(Buffer.isBuffer(rebuilt));
    assert.ok(rebuilt.equals(newer));
    assert.ok((await bindelta.patchBuffers(old, expected)).equals(newer));
  }
  // Empty inputs on either side.
  for (const [a, b] of [[Buffer.alloc(0), newer], [old, Buffer.alloc(0)], [Buffer.alloc(0), Buffer.alloc(0)]]) {
    const made = bindelta.diffBuffersSync(a, b);
    assert.ok(bindelta.patchBuffersSync(a, made).equals(b));
    assert.ok((await bindelta.patchBuffers(a, await bindelta.diffBuffers(a, b, { format: 2 }))).equals(b));
  }
});

test('any ArrayBuffer view is read as its own bytes: offset, length and element size', async () => {
  const { old, newer } = pair(40000, 11);
  const patch = bindelta.diffBuffersSync(old, newer);
  // Each view covers exactly the bytes of `bytes`, inside a larger ArrayBuffer.
  const views = (bytes) => {
    const backing = new ArrayBuffer(bytes.length + 16);
    new Uint8Array(backing, 8, bytes.length).set(bytes);
    const list = [
      new Uint8Array(backing, 8, bytes.length),
      Buffer.from(backing, 8, bytes.length),
      new DataView(backing, 8, bytes.length),
    ];
    if (bytes.length % 8 === 0) list.push(new Float64Array(backing, 8, bytes.length / 8));
    if (bytes.length % 2 === 0) list.push(new Uint16Array(backing, 8, bytes.length / 2));
    return list;
  };
  for (const view of views(old)) {
    assert.ok(bindelta.diffBuffersSync(view, newer).equals(patch), view.constructor.name);
    assert.ok(bindelta.patchBuffersSync(view, patch).equals(newer), view.constructor.name);
    assert.ok((await bindelta.patchBuffers(view, patch)).equals(newer), view.constructor.name);
  }
  for (const view of views(patch)) assert.ok(bindelta.patchBuffersSync(old, view).equals(newer), view.constructor.name);
});

test('an argument that is no ArrayBuffer view is a TypeError, thrown before any promise', () => {
  const fine = Buffer.from('x');
  const cases = [
    ['a string', 'type string (\'a string\')'],
    [undefined, 'undefined'],
    [null, 'null'],
    [42, 'type number (42)'],
    [new ArrayBuffer(4), 'an instance of Object'],
    [[1, 2], 'an instance of Object'],
  ];
  for (const [value, shown] of cases) {
    for (const [fn, first, name] of [
      [bindelta.diffBuffersSync, true, 'oldBuf'], [bindelta.diffBuffers, false, 'newBuf'],
      [bindelta.patchBuffersSync, false, 'patch'], [bindelta.patchBuffers, true, 'oldBuf'],
    ]) {
      const args = first ? [value, fine] : [fine, value];
      assert.throws(() => fn(...args), (e) => {
        assert.equal(e.name, 'TypeError');
        assert.equal(e.code, 'ERR_INVALID_ARG_TYPE');
        assert.equal(e.message,
          `The "${name}" argument must be an instance of Buffer, TypedArray, or DataView. Received ${shown}`);
        return true;
      });
    }
  }
  // The options are checked as the file functions check them.
  assert.throws(() => bindelta.diffBuffers(fine, fine, { level: 0 }),
    { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => bindelta.patchBuffersSync(fine, fine, { maxOutputSize: 'big' }),
    { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
});

test('a patch that fails fails as the file function does, naming no file', async (t) => {
  const dir = scratchDir(t);
  const { old, newer } = pair(50000, 3);
  const other = random(99, 50000);
  const [o, p, out] = ['old', 'patch', 'out'].map((name) => path.join(dir, name));
  fs.writeFileSync(o, old);
  const format1 = bindelta.diffBuffersSync(old, newer);
  const format2 = bindelta.diffBuffersSync(old, newer, { format: 2 });
  const cases = [
    ['garbage', old, Buffer.from('not a patch at all'), {}],
    ['cut short', old, format1.subarray(0, format1.length - 9), {}],
    ['format 2 cut short', old, format2.subarray(0, format2.length - 9), {}],
    ['wrong old data, format 2', other, format2, {}],
    ['over the cap', old, format1, { maxOutputSize: 1000 }],
    ['over the cap, format 2', old, format2, { maxOutputSize: 1000 }],
  ];
  for (const [what, base, patch, options] of cases) {
    fs.writeFileSync(o, base);
    fs.writeFileSync(p, patch);
    const fromFile = await bindelta.patch(o, out, p, options).then(() => null, (e) => e);
    assert.ok(fromFile, what);
    const check = (e) => {
      assert.equal(e.message, fromFile.message.replace(`: ${p}`, ''), what);
      for (const key of ['code', 'kind', 'corrupt']) assert.equal(e[key], fromFile[key], `${what}: ${key}`);
      return true;
    };
    assert.throws(() => bindelta.patchBuffersSync(base, patch, options), check);
    await assert.rejects(bindelta.patchBuffers(base, patch, options), check);
  }
});

test('writes and a detach from JavaScript during a promise-returning call do not reach its bytes', async () => {
  const { old, newer } = pair(4 << 20, 5);
  const patch = bindelta.diffBuffersSync(old, newer);
  const oldCopy = Buffer.from(old);
  const newCopy = Buffer.from(newer);
  const patchCopy = Buffer.from(patch);

  const diffing = bindelta.diffBuffers(old, newer);
  const patching = bindelta.patchBuffers(old, patch);
  old.fill(1);
  newer.fill(2);
  patch.fill(3);
  assert.ok((await diffing).equals(patchCopy));
  assert.ok((await patching).equals(newCopy));

  // A transfer detaches the view and moves its memory away; the copy that
  // receives it is dropped and its bytes overwritten.
  const a = Buffer.from(oldCopy);
  const b = Buffer.from(patchCopy);
  const again = bindelta.patchBuffers(a, b);
  const moved = structuredClone(a.buffer, { transfer: [a.buffer, b.buffer] });
  new Uint8Array(moved).fill(4);
  assert.equal(a.length, 0);
  assert.ok((await again).equals(newCopy));
});

test('an aborted call rejects with the AbortError; onProgress hears the phases', async () => {
  const { old, newer } = pair(2 << 20, 9);
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(bindelta.diffBuffers(old, newer, { signal: controller.signal }), { name: 'AbortError' });
  const patch = bindelta.diffBuffersSync(old, newer);
  const running = new AbortController();
  const pending = bindelta.patchBuffers(old, patch, { signal: running.signal });
  running.abort();
  await pending.then((out) => assert.ok(out.equals(newer)), (e) => assert.equal(e.name, 'AbortError'));

  for (const [call, args] of [['diffBuffers', [old, newer]], ['patchBuffers', [old, patch]]]) {
    const phases = new Set();
    let last;
    const out = await bindelta[call](...args, { onProgress: (p) => { phases.add(p.phase); last = p; } });
    assert.ok(out.length > 0);
    assert.ok(phases.size >= 2, `${call}: ${[...phases]}`);
    assert.equal(last.done, last.total);
  }
});
