'use strict';
// The options object of diff, patch and verifyPatch: stopping a task with an
// AbortSignal at each stage of its work, progress reports, the compression
// level and the checksum, and the checks of the options themselves.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const bindelta = require('..');
const { fixture, leftovers, random } = require('./helpers');

const haveZstd = spawnSync('zstd', ['--version']).status === 0;
const MiB = 1024 * 1024;

// One scratch directory for the whole file: its big inputs are made once.
// It is in the system's temporary directory, not on /dev/shm where outputs
// are staged, so that moving an output into place copies it across file
// systems.
let dir;
const at = (name) => path.join(dir, name);

// A 64 MiB pair whose diff takes seconds: random bytes, and a copy with a
// change every 64 KiB and 8 KiB of new bytes every 1 MiB, which the search
// takes a while over. A patch whose output is large and quick to make: 512
// copies of 1 MiB of random bytes from one. A compressible text pair for the
// levels.
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-options-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const old = random(17, 64 * MiB);
  const changed = Buffer.from(old);
  for (let i = 0; i < changed.length; i += 65536) changed[i] ^= 0xff;
  const fresh = random(29, 64 * 8192);
  for (let k = 0; k < 64; k++) fresh.copy(changed, k * MiB + 4096, k * 8192, (k + 1) * 8192);
  fs.writeFileSync(at('big.old'), old);
  fs.writeFileSync(at('big.new'), changed);
  const block = random(5, MiB);
  fs.writeFileSync(at('many.old'), block);
  fs.writeFileSync(at('many.new'), Buffer.concat(Array.from({ length: 512 }, () => block)));
  bindelta.diffSync(at('many.old'), at('many.new'), at('many.patch'));
  fs.rmSync(at('many.new'));
  const text = Buffer.from(Array.from({ length: 40000 }, (_, i) => `line ${i} ${(i * 7919) % 10007}\n`).join(''));
  fs.writeFileSync(at('text.old'), text);
  fs.writeFileSync(at('text.new'), Buffer.concat([text.subarray(0, 200000),
    Buffer.from(Array.from({ length: 5000 }, (_, i) => `new ${(i * 31) % 977}\n`).join('')),
    text.subarray(200000)]));
  bindelta.diffSync(at('text.old'), at('text.new'), at('text.patch'));
});

const threads = () => fs.readdirSync('/proc/self/task').length;
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs `start(options)` and aborts it at the first progress report that
// `when` accepts; resolves with the rejection and the milliseconds from the
// abort to it.
async function abortAt(start, when) {
  const controller = new AbortController();
  const reason = new Error('enough');
  let abortedAt = null;
  const promise = start({
    signal: controller.signal,
    onProgress(report) {
      if (abortedAt === null && when(report)) {
        abortedAt = performance.now();
        controller.abort(reason);
      }
    },
  });
  const error = await promise.then(() => assert.fail('the task was not stopped'), (err) => err);
  return { error, reason, ms: performance.now() - abortedAt };
}

// abortAt for work that may end before its first report reaches the
// JavaScript thread (a task that has done its work when the signal aborts
// resolves as usual): tried again a few times when that happens.
async function abortAtRacing(start, when, attempts = 5) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await abortAt(start, when);
    } catch (err) {
      if (attempt === attempts || err.message !== 'the task was not stopped') throw err;
    }
  }
}

function assertAbortError(error, reason) {
  assert.equal(error.name, 'AbortError');
  assert.equal(error.code, 'ABORT_ERR');
  assert.equal(error.message, 'The operation was aborted');
  assert.equal(error.cause, reason);
  assert.ok(error instanceof Error);
}

test('an aborted signal stops a task wherever it is; nothing is left and the target is untouched', async (t) => {
  // The host's worker threads exist once a task has run; the count is taken
  // after that.
  await bindelta.diff(at('text.old'), at('text.new'), at('warm.patch'));
  const baseline = threads();
  const timings = [];

  const moments = [
    { name: 'diff during the index build', output: 'out.patch',
      start: (o) => bindelta.diff(at('big.old'), at('big.new'), at('out.patch'), o),
      when: (r) => r.phase === 'index' && r.done > 0 },
    { name: 'diff during the search', output: 'out.patch',
      start: (o) => bindelta.diff(at('big.old'), at('big.new'), at('out.patch'), o),
      when: (r) => r.phase === 'search' && r.done > 0 },
    { name: 'patch during apply', output: 'out.bin',
      start: (o) => bindelta.patch(at('many.old'), at('out.bin'), at('many.patch'), o),
      when: (r) => r.phase === 'apply' && r.done > 0 },
    // The output is written to its staged file as it is made: halfway
    // through, half of it is there.
    { name: 'patch while its output is written', output: 'out.bin', racing: true,
      start: (o) => bindelta.patch(at('many.old'), at('out.bin'), at('many.patch'), o),
      when: (r) => r.phase === 'apply' && r.done >= 128 * MiB },
    { name: 'verify during apply', output: null, racing: true,
      // The comparison runs at memory speed: its first report, as it
      // starts, may be the only one before it ends.
      start: (o) => bindelta.verifyPatch(at('many.old'), at('big.new'), at('many.patch'), o),
      when: (r) => r.phase === 'apply' },
  ];
  for (const moment of moments) {
    await t.test(moment.name, async () => {
      if (moment.output) fs.writeFileSync(at(moment.output), 'keep');
      const before = fs.readdirSync(dir).sort();
      const { error, reason, ms } = await (moment.racing ? abortAtRacing : abortAt)(moment.start, moment.when);
      assertAbortError(error, reason);
      timings.push(`${moment.name}: ${ms.toFixed(1)} ms`);
      assert.ok(ms < 2000, `${ms} ms from the abort to the rejection`);
      if (moment.output) {
        assert.equal(fs.readFileSync(at(moment.output), 'utf8'), 'keep');
        assert.deepEqual(leftovers(moment.output), []);
      }
      assert.deepEqual(fs.readdirSync(dir).sort(), before);
      assert.equal(threads(), baseline);
    });
  }
  t.diagnostic(`abort to rejection: ${timings.join('; ')}`);
});

test('an already aborted signal rejects at once and starts nothing', async () => {
  const reason = new Error('too late');
  const signal = AbortSignal.abort(reason);
  for (const start of [
    () => bindelta.diff(at('text.old'), at('text.new'), at('never.patch'), { signal }),
    () => bindelta.patch(at('text.old'), at('never.bin'), at('text.patch'), { signal }),
    () => bindelta.verifyPatch(at('text.old'), at('text.new'), at('text.patch'), { signal }),
  ]) {
    let settled = false;
    const promise = start().finally(() => { settled = true; });
    await Promise.resolve();
    await Promise.resolve();
    assert.ok(settled, 'settled before any work could have run');
    assertAbortError(await promise.catch((err) => err), reason);
  }
  assert.ok(!fs.existsSync(at('never.patch')) && !fs.existsSync(at('never.bin')));
  assert.deepEqual([...leftovers('never.patch'), ...leftovers('never.bin')], []);
});

test('a signal that never fires changes nothing, and its listener is removed', async () => {
  const controller = new AbortController();
  await bindelta.diff(at('text.old'), at('text.new'), at('signal.patch'), { signal: controller.signal });
  await bindelta.patch(at('text.old'), at('signal.bin'), at('signal.patch'), { signal: controller.signal });
  assert.equal(await bindelta.verifyPatch(at('text.old'), at('text.new'), at('signal.patch'),
    { signal: controller.signal }), true);
  assert.deepEqual(fs.readFileSync(at('signal.patch')), fs.readFileSync(at('text.patch')));
  controller.abort();  // after settling: nothing to stop, nothing thrown
  await settle(10);
});

// Runs a task recording its reports; checks them and returns them.
async function watched(start) {
  const reports = [];
  let settled = false;
  let late = 0;
  const begin = performance.now();
  const result = await start({
    onProgress(report) {
      if (settled) late++;
      reports.push({ ...report, at: performance.now() });
    },
  });
  settled = true;
  const seconds = (performance.now() - begin) / 1000;
  await settle(300);
  assert.equal(late, 0, 'a report after the promise settled');
  return { reports, seconds, result };
}

function assertReports(reports, phases, seconds) {
  const seen = [...new Set(reports.map((r) => r.phase))];
  assert.deepEqual(seen, phases, 'phases in order, each once');
  for (const phase of phases) {
    const own = reports.filter((r) => r.phase === phase);
    for (let i = 1; i < own.length; i++) assert.ok(own[i].done >= own[i - 1].done, `${phase} went back`);
    const last = own[own.length - 1];
    assert.equal(last.done, last.total, `${phase} ends complete`);
    for (const r of own) assert.ok(r.done <= r.total && Number.isInteger(r.done), JSON.stringify(r));
  }
  // About ten a second, and the end of each phase.
  assert.ok(reports.length <= Math.ceil(seconds * 10) + 2 * phases.length + 2,
    `${reports.length} reports in ${seconds.toFixed(2)} s`);
}

test('progress: phases in order, done never going back, each phase ending complete, about ten a second', async (t) => {
  await t.test('diff', async () => {
    const { reports, seconds } = await watched((o) => bindelta.diff(at('big.old'), at('big.new'), at('p.patch'), o));
    assertReports(reports, ['index', 'search', 'write'], seconds);
    assert.equal(reports.find((r) => r.phase === 'index').total, 64 * MiB);
    assert.equal(reports.find((r) => r.phase === 'search').total, 64 * MiB);
    assert.equal(reports.at(-1).total, fs.statSync(at('p.patch')).size);
    assert.ok(reports.length >= 5, `${reports.length} reports of a ${seconds.toFixed(1)} s diff`);
  });
  await t.test('patch', async () => {
    const { reports, seconds } = await watched((o) => bindelta.patch(at('big.old'), at('p.bin'), at('p.patch'), o));
    assertReports(reports, ['apply', 'write'], seconds);
    for (const r of reports) assert.equal(r.total <= 64 * MiB || r.phase === 'apply', true);
    assert.equal(reports.at(-1).total, 64 * MiB);
    assert.equal(reports.filter((r) => r.phase === 'apply').at(-1).total, 64 * MiB);
  });
  await t.test('verify', async () => {
    const { reports, seconds, result } = await watched(
      (o) => bindelta.verifyPatch(at('big.old'), at('big.new'), at('p.patch'), o));
    assert.equal(result, true);
    assertReports(reports, ['apply'], seconds);
    assert.equal(reports.at(-1).total, 64 * MiB);
  });
  fs.rmSync(at('p.bin'));
});

test('an onProgress that throws rejects the task with what it threw and stops it', async () => {
  const thrown = new RangeError('no more');
  const before = fs.readdirSync(dir).sort();
  const started = performance.now();
  const error = await bindelta.diff(at('big.old'), at('big.new'), at('thrown.patch'), {
    onProgress() { throw thrown; },
  }).then(() => assert.fail('resolved'), (err) => err);
  assert.equal(error, thrown);
  assert.ok(performance.now() - started < 2000, 'stopped, not run to its end');
  assert.deepEqual(fs.readdirSync(dir).sort(), before);
  assert.deepEqual(leftovers('thrown.patch'), []);
  // Thrown values that are not errors are handed on as they are.
  const value = await bindelta.verifyPatch(at('text.old'), at('text.new'), at('text.patch'), {
    onProgress() { throw 42; }, // eslint-disable-line no-throw-literal
  }).catch((err) => err);
  assert.equal(value, 42);
});

test('levels: every level applies, verifies and is read by zstd; without a level the bytes are the default ones', async (t) => {
  const sizes = {};
  for (const level of [1, 3, 9, 19]) {
    await t.test(`level ${level}`, async () => {
      const patch = at(`level${level}.patch`);
      await bindelta.diff(at('text.old'), at('text.new'), patch, { level });
      sizes[level] = fs.statSync(patch).size;
      bindelta.patchSync(at('text.old'), at(`level${level}.bin`), patch);
      assert.deepEqual(fs.readFileSync(at(`level${level}.bin`)), fs.readFileSync(at('text.new')));
      assert.equal(await bindelta.verifyPatch(at('text.old'), at('text.new'), patch), true);
      if (haveZstd) {
        const stream = spawnSync('zstd', ['-d', '-c', patch], { maxBuffer: 1 << 28 });
        assert.equal(stream.status, 0, String(stream.stderr));
        const reference = spawnSync('zstd', ['-d', '-c', at('text.patch')], { maxBuffer: 1 << 28 });
        assert.deepEqual(stream.stdout, reference.stdout, 'the same stream inside');
      }
    });
  }
  assert.deepEqual(fs.readFileSync(at('level3.patch')), fs.readFileSync(at('text.patch')));
  assert.ok(sizes[19] < sizes[3] && sizes[3] <= sizes[1], JSON.stringify(sizes));
  // The highest level keeps its window within the default decoder limit.
  await bindelta.diff(at('text.old'), at('text.new'), at('level22.patch'), { level: 22 });
  bindelta.patchSync(at('text.old'), at('level22.bin'), at('level22.patch'));
  assert.deepEqual(fs.readFileSync(at('level22.bin')), fs.readFileSync(at('text.new')));
});

test('checksum: the frame carries one, and a damaged patch fails with the checksum error, writing nothing', async () => {
  const patch = at('sum.patch');
  await bindelta.diff(at('text.old'), at('text.new'), patch, { checksum: true });
  const bytes = fs.readFileSync(patch);
  // Frame header descriptor: bit 2 is the content checksum flag.
  assert.equal(bytes[4] & 4, 4);
  assert.equal(fs.readFileSync(at('text.patch'))[4] & 4, 0);
  assert.equal(await bindelta.verifyPatch(at('text.old'), at('text.new'), patch), true);

  // The last four bytes are the checksum: a change there leaves the
  // compressed data valid, so only the checksum can tell.
  const damaged = Buffer.from(bytes);
  damaged[damaged.length - 1] ^= 0x55;
  fs.writeFileSync(at('damaged.patch'), damaged);
  fs.writeFileSync(at('damaged.bin'), 'keep');
  const error = await bindelta.patch(at('text.old'), at('damaged.bin'), at('damaged.patch')).catch((err) => err);
  assert.equal(error.code, 'GenericFailure');
  assert.match(error.message, /checksum/);
  assert.equal(fs.readFileSync(at('damaged.bin'), 'utf8'), 'keep');
  assert.deepEqual(leftovers('damaged.bin'), []);
  assert.throws(() => bindelta.patchSync(at('text.old'), at('damaged.bin'), at('damaged.patch')), /checksum/);
  await assert.rejects(bindelta.verifyPatch(at('text.old'), at('text.new'), at('damaged.patch')), /checksum/);
});

test('format 2: every reader takes it, its first bytes tell it, a damaged one writes nothing; format 1 keeps its bytes', async () => {
  const [oldFile, newFile] = [at('text.old'), at('text.new')];
  await bindelta.diff(oldFile, newFile, at('f2.patch'), { format: 2 });
  await bindelta.diff(oldFile, newFile, at('f1.patch'), { format: 1 });
  assert.deepEqual(fs.readFileSync(at('f1.patch')), fs.readFileSync(at('text.patch')));
  const patch = fs.readFileSync(at('f2.patch'));
  // A zstd skippable frame whose payload starts with the format's tag.
  assert.equal(patch.readUInt32LE(0), 0x184D2A5D);
  assert.equal(patch.subarray(8, 12).toString('latin1'), 'BDP2');
  bindelta.patchSync(oldFile, at('f2.bin'), at('f2.patch'));
  assert.deepEqual(fs.readFileSync(at('f2.bin')), fs.readFileSync(newFile));
  await bindelta.patch(oldFile, at('f2-async.bin'), at('f2.patch'), { maxOutputSize: fs.statSync(newFile).size });
  assert.deepEqual(fs.readFileSync(at('f2-async.bin')), fs.readFileSync(newFile));
  assert.equal(bindelta.verifyPatchSync(oldFile, newFile, at('f2.patch')), true);
  assert.equal(await bindelta.verifyPatch(oldFile, oldFile, at('f2.patch')), false);
  assert.equal(bindelta.getPatchInfoSync(at('f2.patch')).size, patch.length);
  // A level of its own.
  await bindelta.diff(oldFile, newFile, at('f2-1.patch'), { format: 2, level: 1 });
  assert.equal(bindelta.verifyPatchSync(oldFile, newFile, at('f2-1.patch')), true);
  // Damage anywhere fails as a damaged patch and leaves the target as it was.
  fs.writeFileSync(at('kept.bin'), 'kept');
  for (const at_ of [patch.length >> 1, patch.length - 1, 20]) {
    const damaged = Buffer.from(patch);
    damaged[at_] ^= 0x10;
    fs.writeFileSync(at('damaged.patch'), damaged);
    assert.throws(() => bindelta.patchSync(oldFile, at('kept.bin'), at('damaged.patch')),
      (err) => err.message === 'invalid data' && err.corrupt === true);
    assert.equal(fs.readFileSync(at('kept.bin'), 'latin1'), 'kept');
  }
  // Another old file is refused before anything is rebuilt.
  await assert.rejects(bindelta.patch(newFile, at('kept.bin'), at('f2.patch')),
    (err) => /the old file is not the one the patch was made from/.test(err.message) &&
      err.kind === 'wrong-old-file' && err.corrupt === undefined);
  assert.equal(fs.readFileSync(at('kept.bin'), 'latin1'), 'kept');
  assert.deepEqual(leftovers(), []);
});

test('maxOutputSize: a patch that gives more fails before it has grown past the cap, writing nothing', async () => {
  // many.patch rebuilds 512 MiB.
  fs.writeFileSync(at('capped.bin'), 'keep');
  for (const limit of [0, MiB, 511 * MiB]) {
    const error = await bindelta.patch(at('many.old'), at('capped.bin'), at('many.patch'), { maxOutputSize: limit })
      .then(() => assert.fail('resolved'), (err) => err);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, `the patch gives more than the maximum output size of ${limit} bytes`);
    assert.equal(error.path, at('many.patch'));
    assert.equal(error.corrupt, undefined);
    assert.equal(fs.readFileSync(at('capped.bin'), 'utf8'), 'keep');
    assert.deepEqual(leftovers('capped.bin'), []);
  }
  await assert.rejects(bindelta.verifyPatch(at('many.old'), at('big.new'), at('many.patch'), { maxOutputSize: MiB }),
    { message: `the patch gives more than the maximum output size of ${MiB} bytes` });
  // A cap the output fits in changes nothing.
  assert.equal(await bindelta.verifyPatch(at('text.old'), at('text.new'), at('text.patch'),
    { maxOutputSize: fs.statSync(at('text.new')).size }), true);
  fs.rmSync(at('capped.bin'));
});

test('memoryLimit: a task that would need more fails at once with the need and the limit, writing nothing', async () => {
  // text.old is a few hundred KiB: its diff needs a few MiB, its patch and
  // verification the sizes of the files.
  const oldSize = fs.statSync(at('text.old')).size;
  fs.writeFileSync(at('limited.out'), 'keep');
  const cases = [
    ['diff', [at('text.old'), at('text.new'), at('limited.out')], 'diff', at('text.old')],
    ['patch', [at('text.old'), at('limited.out'), at('text.patch')], 'patch', at('text.old')],
    ['verifyPatch', [at('text.old'), at('text.new'), at('text.patch')], 'verify', at('text.old')],
  ];
  for (const [name, args, work, about] of cases) {
    const limit = oldSize - 1;
    const error = await bindelta[name](...args, { memoryLimit: limit }).then(() => assert.fail('resolved'), (err) => err);
    assert.equal(error.kind, 'out-of-memory', name);
    assert.match(error.message,
      new RegExp(`^not enough memory to ${work} .*text\\.old: about \\d+ bytes needed, ${limit} allowed \\(memoryLimit\\)$`));
    assert.equal(error.path, about, name);
    assert.equal(fs.readFileSync(at('limited.out'), 'utf8'), 'keep', name);
    assert.deepEqual(leftovers('limited.out'), [], name);
  }
  // A limit the work fits in changes nothing.
  const ample = { memoryLimit: 64 * MiB };
  await bindelta.diff(at('text.old'), at('text.new'), at('limited.out'), ample);
  assert.deepEqual(fs.readFileSync(at('limited.out')), fs.readFileSync(at('text.patch')));
  assert.equal(await bindelta.verifyPatch(at('text.old'), at('text.new'), at('text.patch'), ample), true);
  fs.rmSync(at('limited.out'));
});

test('a wrong option throws a TypeError at once; a fourth argument that is not an object is ignored', async () => {
  const paths = [at('text.old'), at('text.new'), at('bad.patch')];
  const cases = [
    ['diff', { level: 0 }, 'ERR_INVALID_ARG_VALUE', /"options\.level".*1 to 22.*Received type number \(0\)/],
    ['diff', { level: 23 }, 'ERR_INVALID_ARG_VALUE', /"options\.level"/],
    ['diff', { level: 2.5 }, 'ERR_INVALID_ARG_VALUE', /"options\.level"/],
    ['diff', { level: '9' }, 'ERR_INVALID_ARG_TYPE', /"options\.level".*Received type string \('9'\)/],
    ['diff', { checksum: 'yes' }, 'ERR_INVALID_ARG_TYPE', /"options\.checksum" property must be of type boolean/],
    ['diff', { format: 3 }, 'ERR_INVALID_ARG_VALUE', /"options\.format" property must be 1 or 2.*Received type number \(3\)/],
    ['diff', { format: 1.5 }, 'ERR_INVALID_ARG_VALUE', /"options\.format"/],
    ['diff', { format: '2' }, 'ERR_INVALID_ARG_TYPE', /"options\.format"/],
    ['diff', { signal: {} }, 'ERR_INVALID_ARG_TYPE', /"options\.signal" property must be an instance of AbortSignal/],
    ['patch', { signal: new AbortController() }, 'ERR_INVALID_ARG_TYPE', /AbortSignal/],
    ['verifyPatch', { onProgress: 1 }, 'ERR_INVALID_ARG_TYPE', /"options\.onProgress" property must be of type function/],
    ['patch', { maxOutputSize: -1 }, 'ERR_INVALID_ARG_VALUE', /"options\.maxOutputSize".*non-negative integer/],
    ['verifyPatch', { maxOutputSize: '5' }, 'ERR_INVALID_ARG_TYPE', /"options\.maxOutputSize"/],
    ['patch', { maxOutputSize: 1.5 }, 'ERR_INVALID_ARG_VALUE', /"options\.maxOutputSize"/],
    ['diff', { memoryLimit: -1 }, 'ERR_INVALID_ARG_VALUE', /"options\.memoryLimit".*non-negative integer.*\(-1\)/],
    ['patch', { memoryLimit: '1G' }, 'ERR_INVALID_ARG_TYPE', /"options\.memoryLimit"/],
    ['verifyPatch', { memoryLimit: 2 ** 53 }, 'ERR_INVALID_ARG_VALUE', /"options\.memoryLimit"/],
  ];
  for (const [name, options, code, message] of cases) {
    let returned;
    assert.throws(() => { returned = bindelta[name](...paths, options); },
      (err) => err instanceof TypeError && err.code === code && message.test(err.message),
      `${name} ${JSON.stringify(options)}`);
    assert.equal(returned, undefined);
  }
  // Options of the other operations are not looked at.
  await bindelta.patch(at('text.old'), at('ignored.bin'), at('text.patch'), { level: 'x', checksum: 3 });
  // A getter that throws: its exception, at once.
  const boom = new Error('getter');
  assert.throws(() => bindelta.diff(...paths, { get level() { throw boom; } }), (err) => err === boom);
  for (const fourth of [5, 'x', null, true, () => ({ level: 0 })]) {
    await bindelta.diff(at('text.old'), at('text.new'), at('ignored.patch'), fourth);
    assert.deepEqual(fs.readFileSync(at('ignored.patch')), fs.readFileSync(at('text.patch')));
  }
  assert.ok(!fs.existsSync(at('bad.patch')));
});

test('a terminated worker and process.exit stop a running diff promptly and leave no temporary file', async (t) => {
  const child = fixture('diff-then-exit.js');
  const args = [path.join(__dirname, '..'), at('big.old'), at('big.new'), at('gone.patch')];
  await t.test('worker.terminate', async () => {
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(child, { argv: ['worker', ...args] });
    await new Promise((resolve) => worker.once('message', resolve));
    await settle(800);
    const begin = performance.now();
    await worker.terminate();
    const ms = performance.now() - begin;
    t.diagnostic(`terminate took ${ms.toFixed(0)} ms`);
    assert.ok(ms < 2000, `terminate took ${ms} ms`);
    assert.deepEqual(leftovers('gone.patch'), []);
  });
  await t.test('process.exit', () => {
    const begin = performance.now();
    const r = spawnSync(process.execPath, [child, 'exit', ...args]);
    const ms = performance.now() - begin - 800;
    t.diagnostic(`exit took ${ms.toFixed(0)} ms after the call, start-up included`);
    assert.equal(r.status, 3, String(r.stderr));
    assert.ok(ms < 2500, `exit took ${ms} ms`);
    assert.deepEqual(leftovers('gone.patch'), []);
  });
  assert.ok(!fs.existsSync(at('gone.patch')));
});
