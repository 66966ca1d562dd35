'use strict';
// The promise-returning exports: they settle from worker threads, never
// block the event loop, and load in worker_threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const bindelta = require('..');
const { fixture, scratchDir, random } = require('./helpers');

function pair(dir, name, seed, size = 20000) {
  const oldData = random(seed, size);
  const newData = Buffer.concat([oldData.subarray(0, size >> 1), Buffer.from(`edit ${seed}`), oldData.subarray(size >> 1)]);
  const p = {
    oldPath: path.join(dir, name + '.old'),
    newPath: path.join(dir, name + '.new'),
    patchPath: path.join(dir, name + '.patch'),
    outPath: path.join(dir, name + '.out'),
    newData,
  };
  fs.writeFileSync(p.oldPath, oldData);
  fs.writeFileSync(p.newPath, newData);
  return p;
}

const openFds = () => fs.readdirSync('/proc/self/fd').length;

test('diff, patch and verifyPatch resolve with their results', async (t) => {
  const dir = scratchDir(t);
  const p = pair(dir, 'one', 1);
  const diffing = bindelta.diff(p.oldPath, p.newPath, p.patchPath);
  assert.ok(diffing instanceof Promise);
  assert.equal(await diffing, undefined);
  // Resolved only once the patch file is complete.
  assert.equal(bindelta.verifyPatchSync(p.oldPath, p.newPath, p.patchPath), true);
  assert.equal(await bindelta.patch(p.oldPath, p.outPath, p.patchPath), undefined);
  assert.ok(fs.readFileSync(p.outPath).equals(p.newData));
  assert.equal(await bindelta.verifyPatch(p.oldPath, p.newPath, p.patchPath), true);
  assert.equal(await bindelta.verifyPatch(p.oldPath, p.oldPath, p.patchPath), false);
});

test('failures reject with the synchronous messages; bad arguments throw', async (t) => {
  const dir = scratchDir(t);
  const p = pair(dir, 'two', 2);
  const missing = path.join(dir, 'missing');
  const cases = [
    [() => bindelta.diff(missing, p.newPath, p.patchPath), 'Old file not found: ' + missing],
    [() => bindelta.diff(p.oldPath, missing, p.patchPath), 'New file not found: ' + missing],
    [() => bindelta.patch(missing, p.outPath, p.patchPath), 'Old file not found: ' + missing],
    [() => bindelta.patch(p.oldPath, p.outPath, missing), 'Patch file not found: ' + missing],
    [() => bindelta.verifyPatch(missing, p.newPath, p.patchPath), 'No such file or directory (os error 2)'],
  ];
  for (const [start, message] of cases) {
    const promise = start();  // must not throw
    await assert.rejects(promise, (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.code, 'GenericFailure');
      assert.equal(e.message, message);
      assert.equal(e.name, 'Error');
      return true;
    });
  }
  assert.throws(() => bindelta.patch(p.oldPath, {}, p.patchPath), { code: 'StringExpected' });
  assert.throws(() => bindelta.verifyPatch(p.oldPath, p.newPath), { code: 'StringExpected' });
});

test('many tasks at once all settle, each result verifies, no descriptor is left open', async (t) => {
  const dir = scratchDir(t);
  const before = openFds();
  const pairs = Array.from({ length: 32 }, (_, i) => pair(dir, 'many' + i, 100 + i));
  await Promise.all(pairs.map((p) => bindelta.diff(p.oldPath, p.newPath, p.patchPath)));
  await Promise.all(pairs.map((p) => bindelta.patch(p.oldPath, p.outPath, p.patchPath)));
  const answers = await Promise.all(pairs.map((p) => bindelta.verifyPatch(p.oldPath, p.newPath, p.patchPath)));
  assert.deepEqual(answers, pairs.map(() => true));
  for (const p of pairs) assert.ok(fs.readFileSync(p.outPath).equals(p.newData));

  // Several tasks naming the same target: all succeed; the last move wins,
  // and the target is always one complete output.
  const shared = path.join(dir, 'shared.patch');
  await Promise.all(pairs.slice(0, 8).map((p) => bindelta.diff(p.oldPath, p.newPath, shared)));
  const winners = pairs.slice(0, 8).filter((p) => bindelta.verifyPatchSync(p.oldPath, p.newPath, shared));
  assert.equal(winners.length >= 1, true);
  assert.equal(openFds(), before);
});

test('the event loop keeps running while a large diff runs', async (t) => {
  const dir = scratchDir(t);
  const p = pair(dir, 'large', 3, 24 * 1024 * 1024);
  let ticks = 0;
  let done = false;
  const timer = setInterval(() => { ticks += 1; }, 5);
  const diffing = bindelta.diff(p.oldPath, p.newPath, p.patchPath).then(() => { done = true; });
  // The timer fires while the diff is still running.
  while (!done && ticks < 3) await new Promise((resolve) => setTimeout(resolve, 5));
  const ticksBeforeDone = ticks;
  const finishedEarly = done;
  await diffing;
  clearInterval(timer);
  assert.ok(finishedEarly || ticksBeforeDone >= 3, 'timer did not fire during the diff');
  assert.equal(finishedEarly, false, 'the diff finished before the timer could be observed');
  assert.equal(await bindelta.verifyPatch(p.oldPath, p.newPath, p.patchPath), true);
});

test('two worker threads load the module at the same time and use it', async (t) => {
  const dir = scratchDir(t);
  const entry = path.resolve(__dirname, '..');
  const runs = [0, 1].map((i) => {
    const p = pair(dir, 'worker' + i, 200 + i, 200000);
    return new Promise((resolve, reject) => {
      const w = new Worker(fixture('round-trip-worker.js'), { workerData: { entry, ...p, newData: undefined } });
      w.once('message', resolve);
      w.once('error', reject);
    });
  });
  const results = await Promise.all(runs);
  for (const r of results) {
    assert.equal(r.error, undefined);
    assert.deepEqual(r.keys, Object.keys(bindelta));
    assert.equal(r.same, true);
    assert.equal(r.verified, true);
  }
});
