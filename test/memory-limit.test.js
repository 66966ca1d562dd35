'use strict';
// The system's memory limit, which holds without any option: a diff whose
// index and data would not fit in what the process can have fails at once,
// naming its need and the bound, before it reads the old file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const bindelta = require('..');
const { fixture, scratchDir, leftovers } = require('./helpers');

const GiB = 1024 ** 3;
const SOURCES = '(memory\\.max|memory\\.limit_in_bytes|MemAvailable|RLIMIT_AS)';
const havePrlimit = spawnSync('prlimit', ['--version']).status === 0;

// A sparse old file of `size` bytes (no disk taken) and a small new one.
function sparsePair(dir, size) {
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const fd = fs.openSync(oldPath, 'w');
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
  fs.writeFileSync(newPath, 'new');
  return { oldPath, newPath, patchPath: path.join(dir, 'out.patch') };
}

function checkError(error, oldPath, maxAllowed) {
  assert.equal(error.kind, 'out-of-memory');
  assert.equal(error.path, oldPath);
  const m = new RegExp(`^not enough memory to diff (.*): about (\\d+) bytes needed, (\\d+) allowed \\(${SOURCES}\\)$`)
    .exec(error.message);
  assert.ok(m, error.message);
  assert.equal(m[1], oldPath);
  assert.ok(Number(m[2]) > Number(m[3]), error.message);
  assert.ok(Number(m[3]) <= maxAllowed, error.message);
}

test('without memoryLimit, a diff bigger than the machine fails at once with the system\'s bound', async (t) => {
  // 64 GiB of old data needs over 600 GiB: past what any machine here has.
  const { oldPath, newPath, patchPath } = sparsePair(scratchDir(t), 64 * GiB);
  for (const run of [() => bindelta.diffSync(oldPath, newPath, patchPath), () => bindelta.diff(oldPath, newPath, patchPath)]) {
    const error = await Promise.resolve().then(run).then(() => assert.fail('succeeded'), (err) => err);
    checkError(error, oldPath, Infinity);
    assert.equal(fs.existsSync(patchPath), false);
    assert.deepEqual(leftovers('out.patch'), []);
  }
});

test('under an address-space limit the diff names the limit it failed on', { skip: !havePrlimit && 'no prlimit' }, (t) => {
  // A 2.5 GiB old file needs about 23 GiB; the process may have 8.
  const { oldPath, newPath, patchPath } = sparsePair(scratchDir(t), 2.5 * GiB);
  const r = spawnSync('prlimit', ['--as=8589934592', process.execPath, fixture('diff-error.js'),
    path.resolve(__dirname, '..'), oldPath, newPath, patchPath], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  checkError(JSON.parse(r.stdout), oldPath, 8 * GiB);
  assert.equal(fs.existsSync(patchPath), false);
});
