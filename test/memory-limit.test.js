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
const { fixture, scratchDir, leftovers, random } = require('./helpers');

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

// A sparse old file of `size` bytes holding `data` at `at`, and a new file
// made of that data with a few bytes changed: the bounded search finds it.
function placedPair(dir, size, at, data) {
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const fd = fs.openSync(oldPath, 'w');
  fs.ftruncateSync(fd, size);
  fs.writeSync(fd, data, 0, data.length, at);
  fs.closeSync(fd);
  const changed = Buffer.from(data);
  for (let i = 1000; i < changed.length; i += 300000) changed[i] ^= 0x5a;
  fs.writeFileSync(newPath, Buffer.concat([changed.subarray(changed.length / 2), Buffer.from('middle'),
    changed.subarray(0, changed.length / 2)]));
  return { oldPath, newPath, patchPath: path.join(dir, 'out.patch') };
}

test('without memoryLimit, a diff whose index passes the system\'s bound takes the bounded search', async (t) => {
  // 64 GiB of old data needs over 600 GiB with the full index: past what
  // any machine here has. The diff is stopped once its first phase shows.
  const { oldPath, newPath, patchPath } = sparsePair(scratchDir(t), 64 * GiB);
  const controller = new AbortController();
  const phases = [];
  const error = await bindelta.diff(oldPath, newPath, patchPath, {
    signal: controller.signal,
    onProgress: ({ phase }) => { phases.push(phase); controller.abort(); },
  }).then(() => assert.fail('succeeded'), (err) => err);
  assert.equal(error.name, 'AbortError');
  assert.equal(phases[0], 'blocks');
  assert.equal(fs.existsSync(patchPath), false);
  assert.deepEqual(leftovers('out.patch'), []);
});

test('below the index\'s need, a diff takes the bounded search, reports its phases and rebuilds exactly', async (t) => {
  const data = random(5, 8 * 1024 * 1024);
  const { oldPath, newPath, patchPath } = placedPair(scratchDir(t), 12 * 1024 * 1024, 3 * 1024 * 1024 + 7, data);
  const reports = [];
  await bindelta.diff(oldPath, newPath, patchPath, { memoryLimit: 48 * 1024 * 1024, onProgress: (r) => reports.push(r) });
  const phases = [...new Set(reports.map((r) => r.phase))];
  assert.deepEqual(phases, ['blocks', 'match', 'write']);
  for (const phase of phases) {
    const last = reports.filter((r) => r.phase === phase).pop();
    assert.equal(last.done, last.total, phase);
  }
  assert.equal(reports.find((r) => r.phase === 'blocks').total, 12 * 1024 * 1024);
  assert.equal(reports.find((r) => r.phase === 'match').total, fs.statSync(newPath).size);
  const outPath = path.join(path.dirname(oldPath), 'out');
  bindelta.patchSync(oldPath, outPath, patchPath);
  assert.ok(fs.readFileSync(outPath).equals(fs.readFileSync(newPath)));
  assert.ok(fs.statSync(patchPath).size < 200 * 1024, `${fs.statSync(patchPath).size} bytes`);
  // With a header: the same header as the full index's diff writes, and
  // another old file refused.
  const headed = path.join(path.dirname(oldPath), 'headed.patch');
  const full = path.join(path.dirname(oldPath), 'full.patch');
  await bindelta.diff(oldPath, newPath, headed, { header: true, memoryLimit: 48 * 1024 * 1024 });
  await bindelta.diff(oldPath, newPath, full, { header: true });
  const frame = (file) => { const bytes = fs.readFileSync(file); return bytes.subarray(0, 8 + bytes.readUInt32LE(4)); };
  assert.ok(frame(headed).equals(frame(full)));
  bindelta.patchSync(oldPath, outPath, headed);
  assert.ok(fs.readFileSync(outPath).equals(fs.readFileSync(newPath)));
  assert.throws(() => bindelta.patchSync(newPath, outPath, headed), { kind: 'wrong-old-file' });
});

test('a format-2 diff below the index\'s need takes the bounded search too, its extra bytes read back from the new file', async (t) => {
  const data = random(7, 8 * 1024 * 1024);
  const { oldPath, newPath, patchPath } = placedPair(scratchDir(t), 12 * 1024 * 1024, 3 * 1024 * 1024 + 7, data);
  const phases = new Set();
  await bindelta.diff(oldPath, newPath, patchPath, { format: 2, level: 3, memoryLimit: 48 * 1024 * 1024, onProgress: (r) => phases.add(r.phase) });
  assert.deepEqual([...phases], ['blocks', 'match', 'write']);
  const outPath = path.join(path.dirname(oldPath), 'out');
  bindelta.patchSync(oldPath, outPath, patchPath);
  assert.ok(fs.readFileSync(outPath).equals(fs.readFileSync(newPath)));
});

test('under an address-space limit the index does not fit in, the diff takes the bounded search', { skip: !havePrlimit && 'no prlimit' }, (t) => {
  // 1.5 GiB of old data needs about 7.7 GiB with the full index, 1.5 GiB
  // with the bounded search; the process may have 4.
  const data = random(6, 2 * 1024 * 1024);
  const { oldPath, newPath, patchPath } = placedPair(scratchDir(t), 1.5 * GiB, 1.25 * GiB + 3, data);
  const r = spawnSync('prlimit', ['--as=4294967296', process.execPath, fixture('diff-phases.js'),
    path.resolve(__dirname, '..'), oldPath, newPath, patchPath], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { phases: ['blocks', 'match', 'write'] });
  const outPath = path.join(path.dirname(oldPath), 'out');
  bindelta.patchSync(oldPath, outPath, patchPath);
  assert.ok(fs.readFileSync(outPath).equals(fs.readFileSync(newPath)));
});

test('under an address-space limit not even the bounded search fits in, the diff fails at once naming it', { skip: !havePrlimit && 'no prlimit' }, (t) => {
  // 4 TiB of old data needs just over 1 GiB even with the bounded search's
  // largest blocks; the process may have 1 GiB.
  const { oldPath, newPath, patchPath } = sparsePair(scratchDir(t), 4 * 1024 * GiB);
  const r = spawnSync('prlimit', ['--as=1073741824', process.execPath, fixture('diff-error.js'),
    path.resolve(__dirname, '..'), oldPath, newPath, patchPath], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const error = JSON.parse(r.stdout);
  checkError(error, oldPath, GiB);
  // The need named is the bounded search's, not the index's 36 TiB.
  assert.ok(Number(/about (\d+) bytes/.exec(error.message)[1]) < 2 * GiB, error.message);
  assert.equal(fs.existsSync(patchPath), false);
});
