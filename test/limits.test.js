'use strict';
// Patches that lie: run lengths far beyond what the patch delivers, and old
// files shorter than the patch expects. Each fails with its error, costs
// memory only for the bytes really delivered, and leaves the target alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const bindelta = require('..');
const { fixture, scratchDir, leftovers, random, entry, zeroRunFrame } = require('./helpers');

// A frame of raw blocks holding `content`: no compression library needed to
// make one.
const rawFrame = (content) => zeroRunFrame([content]);

test('a frame of raw blocks is a patch the module reads', (t) => {
  const dir = scratchDir(t);
  const content = random(3, 300 * 1024);
  const patch = path.join(dir, 'raw.patch');
  const out = path.join(dir, 'out');
  fs.writeFileSync(path.join(dir, 'old'), '');
  fs.writeFileSync(patch, rawFrame(Buffer.concat([entry(0, content.length, 0), content])));
  bindelta.patchSync(path.join(dir, 'old'), out, patch);
  assert.ok(fs.readFileSync(out).equals(content));
});

// Runs patchSync and verifyPatchSync in a fresh process and reports their
// errors and how far the process's peak resident memory rose during them.
function measure(oldPath, newPath, patchPath) {
  const r = spawnSync(process.execPath, [fixture('patch-memory.js'), path.resolve(__dirname, '..'), oldPath, newPath, patchPath],
    { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('huge claimed run lengths cost memory only for the bytes delivered', (t) => {
  const dir = scratchDir(t);
  const oldPath = path.join(dir, 'old');
  fs.writeFileSync(oldPath, random(5, 64 * 1024));
  const delivered = random(6, 4 * 1024 * 1024);
  const GiB = 1n << 30n;
  const cases = [
    { name: 'extra run of 1 GiB', header: entry(0, GiB, 0), error: 'unexpected end of file' },
    { name: 'diff run of 1 GiB', header: entry(GiB, 0, 0), error: 'unexpected end of file' },
    { name: 'extra run of 1 TiB', header: entry(0, 1n << 40n, 0), error: 'unexpected end of file' },
    { name: 'lengths summing to 2^64 - 1', header: entry(1n << 63n, (1n << 63n) - 1n, 0), error: 'unexpected end of file' },
    { name: 'lengths overflowing 64 bits', header: entry(1n << 63n, 1n << 63n, 0), error: 'invalid data' },
  ];
  for (const c of cases) {
    const patchPath = path.join(dir, 'lying.patch');
    const newPath = path.join(dir, 'limits-target');
    fs.writeFileSync(newPath, 'previous content\n');
    fs.writeFileSync(patchPath, rawFrame(Buffer.concat([c.header, delivered])));
    const r = measure(oldPath, newPath, patchPath);
    t.diagnostic(`${c.name}: peak resident memory rose by ${(r.growthKiB / 1024).toFixed(1)} MiB`);
    assert.deepEqual(r.errors, ['GenericFailure: ' + c.error, 'GenericFailure: ' + c.error], c.name);
    // 4 MiB arrive; the output buffer at most doubles past them, and the
    // rest is the decoder's buffers. A buffer sized from the claim would
    // cost a gigabyte or fail with "out of memory".
    assert.ok(r.growthKiB < 48 * 1024, `${c.name}: peak memory rose by ${r.growthKiB} KiB`);
    assert.equal(fs.readFileSync(newPath, 'utf8'), 'previous content\n', c.name);
  }
  assert.deepEqual(leftovers('limits-target'), []);
});

test('an old file shorter than the patch expects fails with "unexpected end of file"', (t) => {
  const dir = scratchDir(t);
  const full = random(7, 256 * 1024);
  const changed = Buffer.from(full);
  for (let i = 0; i < changed.length; i += 4099) changed[i] ^= 0x11;
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const patchPath = path.join(dir, 'patch');
  const target = path.join(dir, 'limits-target');
  fs.writeFileSync(oldPath, full);
  fs.writeFileSync(newPath, changed);
  bindelta.diffSync(oldPath, newPath, patchPath);
  // Page-sized cuts end the map exactly at a page boundary, so a read past
  // the data would fault rather than find a neighbour's bytes.
  for (const size of [0, 1, 4095, 4096, 65536, full.length - 4096, full.length - 1]) {
    const shortPath = path.join(dir, 'short-' + size);
    fs.writeFileSync(shortPath, full.subarray(0, size));
    fs.writeFileSync(target, 'previous content\n');
    assert.throws(() => bindelta.patchSync(shortPath, target, patchPath),
      { code: 'GenericFailure', message: 'unexpected end of file' }, `patch, old of ${size} bytes`);
    assert.throws(() => bindelta.verifyPatchSync(shortPath, newPath, patchPath),
      { code: 'GenericFailure', message: 'unexpected end of file' }, `verify, old of ${size} bytes`);
    assert.equal(fs.readFileSync(target, 'utf8'), 'previous content\n');
  }
  assert.deepEqual(leftovers('limits-target'), []);
  bindelta.patchSync(oldPath, target, patchPath);
  assert.ok(fs.readFileSync(target).equals(changed));
});

test('under a cap, a negative run length is a damaged patch, not one over the cap', async (t) => {
  const dir = scratchDir(t);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const patchPath = path.join(dir, 'negative.patch');
  const target = path.join(dir, 'limits-target');
  fs.writeFileSync(oldPath, random(8, 4096));
  fs.writeFileSync(newPath, 'abc');
  const sign = 1n << 63n;
  for (const [name, header] of [
    ['extra length -5', entry(0, sign | 5n, 0)],
    ['extra length -0', entry(0, sign, 0)],
    ['diff length -1', entry(sign | 1n, 3, 0)],
  ]) {
    fs.writeFileSync(patchPath, rawFrame(Buffer.concat([header, Buffer.alloc(64)])));
    fs.writeFileSync(target, 'previous content\n');
    const damaged = { code: 'GenericFailure', message: 'invalid data', corrupt: true, path: patchPath };
    for (const maxOutputSize of [0, 1000, Number.MAX_SAFE_INTEGER]) {
      await assert.rejects(bindelta.patch(oldPath, target, patchPath, { maxOutputSize }), damaged,
        `patch, ${name}, cap ${maxOutputSize}`);
      await assert.rejects(bindelta.verifyPatch(oldPath, newPath, patchPath, { maxOutputSize }), damaged,
        `verify, ${name}, cap ${maxOutputSize}`);
    }
    assert.equal(fs.readFileSync(target, 'utf8'), 'previous content\n');
  }
  assert.deepEqual(leftovers('limits-target'), []);
});
