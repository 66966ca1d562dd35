'use strict';
// Heavy use from one process: hundreds of promise-returning calls at once
// from the main thread and two worker threads, then thousands of
// synchronous calls. Every promise settles with the right result, no
// descriptor stays open, and resident memory does not grow with the number
// of calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const bindelta = require('..');
const { fixture, scratchDir, leftovers } = require('./helpers');
const { run, makePair } = require('./fixtures/load-work');

function openFds() {
  return fs.readdirSync('/proc/self/fd').length;
}

async function inWorker(dir, seed) {
  const worker = new Worker(fixture('load-worker.js'), { workerData: { dir, seed } });
  // Both listeners are in place before either event can fire: a worker that
  // is quick to finish may exit right after its message.
  const exited = once(worker, 'exit');
  const [result] = await once(worker, 'message');
  await exited;
  return result;
}

test('hundreds of tasks at once from the main thread and two workers', { timeout: 60000 }, async (t) => {
  const root = scratchDir(t, 'bindelta-load-');
  const dirs = ['main', 'worker1', 'worker2', 'warm'].map((name) => {
    fs.mkdirSync(path.join(root, name));
    return path.join(root, name);
  });
  // A first round brings up the host's worker pool and the worker machinery,
  // which keep descriptors of their own for the life of the process.
  await inWorker(dirs[3], 9);
  await run(dirs[3], 8, 4);

  const before = openFds();
  const results = await Promise.all([run(dirs[0], 1), inWorker(dirs[1], 2), inWorker(dirs[2], 3)]);
  for (const r of results) assert.equal(r.error, undefined, r.error);
  const total = results.reduce((sum, r) => sum + r.tasks, 0);
  assert.ok(total >= 400, `only ${total} tasks`);
  assert.equal(openFds(), before, 'descriptors left open');
  assert.deepEqual(leftovers('loadp'), []);
  assert.deepEqual(leftovers('loadshared.'), []);
});

test('resident memory stays flat over thousands of synchronous calls', { timeout: 60000 }, (t) => {
  const dir = scratchDir(t, 'bindelta-rss-');
  const p = makePair(dir, 0, 4242);
  const bad = path.join(dir, 'bad.patch');
  fs.writeFileSync(bad, Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 1, 2, 3]));
  const round = () => {
    bindelta.diffSync(p.oldPath, p.newPath, p.patchPath);
    bindelta.patchSync(p.oldPath, p.outPath, p.patchPath);
    assert.equal(bindelta.verifyPatchSync(p.oldPath, p.newPath, p.patchPath), true);
    // Failures release what they hold too.
    assert.throws(() => bindelta.patchSync(p.oldPath, p.outPath, bad));
    assert.throws(() => bindelta.verifyPatchSync(p.oldPath, p.newPath, bad));
    bindelta.getCompressionRatioSync(p.oldPath, p.newPath, p.patchPath);
  };
  for (let i = 0; i < 200; i++) round();
  const fdsWarm = openFds();
  const rssWarm = process.memoryUsage.rss();
  const rounds = 1000;  // six calls each
  for (let i = 0; i < rounds; i++) round();
  const rssEnd = process.memoryUsage.rss();
  const growth = rssEnd - rssWarm;
  t.diagnostic(`rss after warm-up ${(rssWarm / 1048576).toFixed(1)} MiB, after ${rounds} more rounds ` +
    `${(rssEnd / 1048576).toFixed(1)} MiB`);
  // A leak of even the smallest per-call buffer (the 64 KiB write buffer,
  // a compression context) would add well over 100 MiB here.
  assert.ok(growth < 32 * 1048576, `resident memory grew by ${(growth / 1048576).toFixed(1)} MiB`);
  assert.equal(openFds(), fdsWarm, 'descriptors left open');
});
