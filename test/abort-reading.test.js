'use strict';
// An abort that comes while patch or verifyPatch reads a large input stops
// the reading: the task settles having read only a small part of the file.
// How much was read is taken from the process's own count of bytes read
// (/proc/self/io), not from the clock: on the code that read inputs whole
// before listening, the count reaches the file's size.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const bindelta = require('..');
const { entry, zeroRunFrame } = require('./helpers');

const MiB = 1024 * 1024;
// Sparse files: large to read, but they take no room on disk, and their
// reading is what costs.
const LARGE = 1024 * MiB;

let dir;
const at = (name) => path.join(dir, name);

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-abort-reading-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(at('small.old'), 'hello, world\n');
  fs.writeFileSync(at('small.new'), 'hello, brave new world\n');
  bindelta.diffSync(at('small.old'), at('small.new'), at('small.patch'));
  fs.writeFileSync(at('large.old'), '');
  fs.truncateSync(at('large.old'), LARGE);
  // A patch file that is one zstd skippable frame over nearly all of its
  // length: the decoder reads through it without giving a single byte.
  const skippable = Buffer.alloc(8);
  skippable.writeUInt32LE(0x184d2a50, 0);
  skippable.writeUInt32LE(LARGE - 8, 4);
  fs.writeFileSync(at('skippable.patch'), skippable);
  fs.truncateSync(at('skippable.patch'), LARGE);
  // A patch that copies the whole large file (one diff run of zeros over
  // it), which reads the old file as it goes.
  fs.writeFileSync(at('copy.patch'), zeroRunFrame([entry(LARGE, 0, 0), LARGE]));
});

function bytesRead() {
  return Number(/^rchar: (\d+)$/m.exec(fs.readFileSync('/proc/self/io', 'utf8'))[1]);
}

// Starts the task, aborts it once it has read its first 16 MiB, and resolves
// with the rejection and the bytes read from the start to the settling.
async function abortWhileReading(start) {
  const controller = new AbortController();
  const reason = new Error('enough');
  const first = bytesRead();
  let settled = false;
  const promise = start({ signal: controller.signal }).finally(() => { settled = true; });
  while (!settled && bytesRead() - first < 16 * MiB) await new Promise(setImmediate);
  const readAtAbort = bytesRead() - first;
  controller.abort(reason);
  const error = await promise.then(() => assert.fail('the task was not stopped'), (err) => err);
  return { error, reason, readAtAbort, read: bytesRead() - first };
}

// The count needs Linux's per-process I/O figures.
const counted = fs.existsSync('/proc/self/io') ? false : 'no /proc/self/io to count the bytes read';

test('an abort stops patch and verifyPatch while they read their inputs', { skip: counted }, async (t) => {
  const cases = [
    { name: 'patch reading the old file', output: 'out.bin',
      start: (o) => bindelta.patch(at('large.old'), at('out.bin'), at('copy.patch'), o) },
    { name: 'patch reading a patch file that decodes to nothing for long', output: 'out.bin',
      start: (o) => bindelta.patch(at('small.old'), at('out.bin'), at('skippable.patch'), o) },
    // The old file is read where the patch's entries point, and the new
    // file compared piece by piece as the new data is made.
    { name: 'verifyPatch reading the old file',
      start: (o) => bindelta.verifyPatch(at('large.old'), at('small.new'), at('copy.patch'), o) },
    { name: 'verifyPatch reading the new file',
      start: (o) => bindelta.verifyPatch(at('large.old'), at('large.old'), at('copy.patch'), o) },
    { name: 'verifyPatch reading the patch file',
      start: (o) => bindelta.verifyPatch(at('small.old'), at('small.new'), at('skippable.patch'), o) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      if (c.output) fs.writeFileSync(at(c.output), 'keep');
      const { error, reason, readAtAbort, read } = await abortWhileReading(c.start);
      assert.equal(error.name, 'AbortError');
      assert.equal(error.cause, reason);
      t.diagnostic(`${c.name}: ${(readAtAbort / MiB).toFixed(0)} MiB read at the abort, ` +
        `${(read / MiB).toFixed(0)} MiB in all`);
      assert.ok(read < LARGE / 2, `${read} bytes read of a ${LARGE}-byte input`);
      if (c.output) assert.equal(fs.readFileSync(at(c.output), 'utf8'), 'keep');
    });
  }
});
