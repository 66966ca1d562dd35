'use strict';
// How tasks share the process: they run on the module's own threads, so
// Node's thread pool stays free; a queued task whose signal aborts settles
// at once; user code that throws (a signal's getters, onProgress) rejects
// the call and nothing else; a throw after the work is done no longer
// rejects; a huge value in a conversion error is shown only in part.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const dns = require('node:dns');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const bindelta = require('..');
const { fixture, leftovers, random } = require('./helpers');

const MiB = 1024 * 1024;
let dir;
const at = (name) => path.join(dir, name);

// A 16 MiB pair whose diff takes a while (four at once take seconds), and a
// small pair with its patch.
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-tasks-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const old = random(3, 16 * MiB);
  const changed = Buffer.from(old);
  for (let i = 0; i < changed.length; i += 4096) changed[i] ^= 0x5a;
  fs.writeFileSync(at('big.old'), old);
  fs.writeFileSync(at('big.new'), changed);
  const small = random(7, 200000);
  fs.writeFileSync(at('small.old'), small);
  fs.writeFileSync(at('small.new'), Buffer.concat([small.subarray(0, 1000), Buffer.from('edit'), small.subarray(1000)]));
  bindelta.diffSync(at('small.old'), at('small.new'), at('small.patch'));
  fs.writeFileSync(at('tiny'), 'tiny');
});

// Four long diffs, as many as run at once; `stop()` aborts them and waits.
function occupy() {
  const controller = new AbortController();
  let settled = 0;
  const all = [0, 1, 2, 3].map((i) => bindelta.diff(at('big.old'), at('big.new'), at(`long${i}.patch`),
    { signal: controller.signal }).catch((err) => err).finally(() => { settled += 1; }));
  return {
    settled: () => settled,
    stop: async () => { controller.abort(); await Promise.all(all); },
  };
}

test('four running tasks leave Node\'s thread pool free for the file system and DNS', async () => {
  const long = occupy();
  try {
    // Give every diff the time to take its thread.
    await new Promise((resolve) => setTimeout(resolve, 50));
    for (let i = 0; i < 5; i++) {
      assert.equal((await fs.promises.readFile(at('tiny'))).toString(), 'tiny');
      await fs.promises.stat(at('big.old'));
      await dns.promises.lookup('localhost');
    }
    assert.equal(long.settled(), 0, 'the file system waited for a task');
  } finally {
    await long.stop();
  }
});

test('queued tasks whose signal aborts settle at once, before any running one; they leave nothing', async () => {
  const long = occupy();
  try {
    await new Promise((resolve) => setTimeout(resolve, 50));
    const controller = new AbortController();
    const reason = new Error('not now');
    fs.writeFileSync(at('queued.bin'), 'keep');
    const queued = [];
    for (let i = 0; i < 100; i++) {
      const o = { signal: controller.signal };
      queued.push(i % 3 === 0 ? bindelta.diff(at('small.old'), at('small.new'), at('queued.patch'), o)
        : i % 3 === 1 ? bindelta.patch(at('small.old'), at('queued.bin'), at('small.patch'), o)
          : bindelta.verifyPatch(at('small.old'), at('small.new'), at('small.patch'), o));
    }
    controller.abort(reason);
    const errors = await Promise.all(queued.map((p) => p.then(() => assert.fail('resolved'), (err) => err)));
    assert.equal(long.settled(), 0, 'a queued task waited for a running one');
    for (const error of errors) {
      assert.equal(error.name, 'AbortError');
      assert.equal(error.code, 'ABORT_ERR');
      assert.equal(error.cause, reason);
    }
    assert.equal(fs.readFileSync(at('queued.bin'), 'utf8'), 'keep');
    assert.ok(!fs.existsSync(at('queued.patch')));
    assert.deepEqual([...leftovers('queued.bin'), ...leftovers('queued.patch')], []);

    // A worker whose tasks wait behind these: its terminate takes them out
    // of the queue, so they never run, and it does not wait for a thread.
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(fixture('queued-diffs-worker.js'), {
      workerData: { entry: path.join(__dirname, '..'), oldPath: at('small.old'), newPath: at('small.new'), prefix: at('worker') },
    });
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    assert.equal(long.settled(), 0, 'terminate waited for a running task of another environment');
  } finally {
    await long.stop();
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(fs.readdirSync(dir).filter((name) => name.startsWith('worker')), []);
  // More tasks than threads all run in turn.
  const answers = await Promise.all(Array.from({ length: 12 },
    () => bindelta.verifyPatch(at('small.old'), at('small.new'), at('small.patch'))));
  assert.deepEqual(answers, answers.map(() => true));
});

test('an onProgress that throws once the output is in place does not reject; the output is there', async (t) => {
  // A verification has no output: a throw at its end still rejects.
  const cases = [
    ['diff', (o) => bindelta.diff(at('small.old'), at('small.new'), at('late.patch'), o), 'late.patch', 'write'],
    ['patch', (o) => bindelta.patch(at('small.old'), at('late.bin'), at('small.patch'), o), 'late.bin', 'write'],
    ['verifyPatch', (o) => bindelta.verifyPatch(at('small.old'), at('small.new'), at('small.patch'), o), null, 'apply'],
  ];
  for (const [name, start, output, lastPhase] of cases) {
    await t.test(name, async () => {
      let threw = 0;
      const late = new Error('too late');
      if (output) fs.writeFileSync(at(output), 'keep');
      const result = await start({
        onProgress({ phase, done, total }) {
          if (phase === lastPhase && done === total) {
            threw += 1;
            throw late;
          }
        },
      }).catch((err) => err);
      assert.ok(threw >= 1);
      if (name === 'verifyPatch') {
        assert.equal(result, late);
        return;
      }
      // On a loaded host a periodic report can reach `done === total` while
      // the output is still being placed: its throw then stops the task,
      // which rejects and leaves the target as it was. A throw once the
      // output is in place never rejects.
      if (result === late) {
        assert.equal(fs.readFileSync(at(output), 'latin1'), 'keep');
        return;
      }
      assert.equal(result, undefined);
      if (output === 'late.patch') assert.equal(bindelta.verifyPatchSync(at('small.old'), at('small.new'), at(output)), true);
      if (output === 'late.bin') assert.deepEqual(fs.readFileSync(at(output)), fs.readFileSync(at('small.new')));
    });
  }
});

// Runs fixtures/signal-getters-child.js in a fresh process and returns what
// it printed, one JSON value a line.
function runSignalGetters() {
  const paths = {
    old: at('big.old'), new: at('big.new'),
    small: at('small.old'), smallNew: at('small.new'), smallPatch: at('small.patch'),
    out: at('child.patch'),
  };
  const r = spawnSync(process.execPath, [fixture('signal-getters-child.js'), path.join(__dirname, '..'), JSON.stringify(paths)],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, `exit ${r.status} ${r.signal}: ${r.stderr}`);
  return r.stdout.trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

test('a signal whose getters throw rejects the call with what they threw, and nothing else', () => {
  const printed = runSignalGetters();
  assert.deepEqual(printed, [
    { rejected: 'reason getter' },
    { rejected: 'reason getter' },
    { rejected: 'reason getter' },
    { rejected: 'aborted getter' },
    { rejected: 'no listeners' },
    'end',
  ]);
});

test('a huge value in a conversion error is shown only in part, its text a prefix of the whole', () => {
  const LEAD = 'Failed to convert JavaScript value `';
  const TAIL = '` into a UTF-8 string';
  const named = function () {};
  Object.defineProperty(named, 'name', { value: 'n'.repeat(MiB) });
  const cases = [
    ['a 64 MiB Buffer', Buffer.alloc(64 * MiB, 7), null],
    ['a 1 MiB Buffer', Buffer.alloc(MiB, 255), (v) => 'Object ' + JSON.stringify(v)],
    ['a 16 MiB Uint8Array', new Uint8Array(16 * MiB), null],
    ['a Float64Array', new Float64Array(4096).fill(0.5), (v) => 'Object ' + JSON.stringify(v)],
    ['an array of a million numbers', new Array(MiB).fill(12345), (v) => 'Object ' + JSON.stringify(v)],
    ['a long string inside an object', { a: 'x'.repeat(16 * MiB), b: 2 }, (v) => 'Object ' + JSON.stringify(v)],
    ['many keys', Object.fromEntries(Array.from({ length: 100000 }, (_, i) => ['k' + i, i])), (v) => 'Object ' + JSON.stringify(v)],
    ['a Buffer inside an object', { nested: { buf: Buffer.alloc(MiB, 1) } }, (v) => 'Object ' + JSON.stringify(v)],
    ['multi-byte text', { s: 'é'.repeat(1000) }, (v) => 'Object ' + JSON.stringify(v)],
    ['a long function name', named, () => 'function ' + 'n'.repeat(MiB)],
  ];
  for (const [name, value, whole] of cases) {
    assert.throws(() => bindelta.getFileSizeSync(value), (e) => {
      assert.equal(e.code, 'StringExpected', name);
      assert.ok(e.message.startsWith(LEAD), name);
      assert.ok(e.message.endsWith(TAIL), name);
      assert.ok(e.message.length < 400, `${name}: ${e.message.length} characters`);
      // The description, cut and marked.
      const shown = e.message.slice(LEAD.length, -TAIL.length).replace(/\(\.\.\) $/, '');
      assert.ok(shown.endsWith('...'), `${name}: ${shown}`);
      if (whole) assert.ok(whole(value).startsWith(shown.slice(0, -3)), `${name}: ${shown}`);
      return true;
    }, name);
  }
  // A value with a toJSON of its own is still serialised through it.
  const own = Buffer.alloc(MiB);
  own.toJSON = () => 'mine';
  assert.throws(() => bindelta.getFileSizeSync(own), { message: LEAD + 'Object "mine"` into a UTF-8 string' });
});
