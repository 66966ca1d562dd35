'use strict';
// createPatchStream: a patch applied as it arrives, in pieces of any size;
// what every way of failing leaves on disk; backpressure and more streams
// than the module has task threads; the environment going away while a
// stream waits; the command line's patch from standard input.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const bindelta = require('..');
const { scratchDir, leftovers, random, entry, zeroRunFrame, fixture } = require('./helpers');

const BIN = path.join(__dirname, '..', 'bin', 'bindelta.js');

// An old file and a new one that shares most of it, moved and edited.
function pair(size, seed) {
  const old = random(seed, size);
  const cut = size >> 1;
  const newer = Buffer.concat([old.subarray(cut), random(seed + 1, 999), old.subarray(0, cut)]);
  for (let i = 0; i < newer.length; i += 4099) newer[i] ^= 0x5a;
  return { old, newer };
}

// The files of a case: the old file, a target that already holds something,
// and a patch of each kind.
function setUp(t) {
  const dir = scratchDir(t);
  const { old, newer } = pair(120000, 3);
  const file = (name, bytes) => {
    const at = path.join(dir, name);
    if (bytes !== undefined) fs.writeFileSync(at, bytes);
    return at;
  };
  const patches = {
    'format 1': bindelta.diffBuffersSync(old, newer),
    'format 1 with a header': bindelta.diffBuffersSync(old, newer, { header: true }),
    'format 2': bindelta.diffBuffersSync(old, newer, { format: 2 }),
  };
  return { dir, old, newer, file, patches, oldPath: file('old', old), otherOld: file('other', pair(120000, 9).old) };
}

// `bytes` in pieces: their sizes come from `sizes(i)`.
function pieces(bytes, sizes) {
  return Readable.from((function* cut() {
    for (let at = 0, i = 0; at < bytes.length; i++) {
      const size = Math.max(1, sizes(i));
      yield bytes.subarray(at, at + size);
      at += size;
    }
  })(), { objectMode: false });
}

// Sizes from 1 to 5000 bytes, the same on every run.
function randomSizes(seed) {
  const r = random(seed, 4096);
  return (i) => 1 + ((r.readUInt16LE((2 * i) % 4094)) % 5000);
}

// What a call's error shows a caller.
const shape = (err) => ({ message: err.message, code: err.code, kind: err.kind, name: err.name });

test('a patch in one piece, in pieces of one byte or of random sizes rebuilds the new file', async (t) => {
  const { newer, file, patches, oldPath } = setUp(t);
  const chunkings = { 'one piece': () => Infinity, '1 byte': () => 1, 'random sizes': randomSizes(5) };
  for (const [kind, patch] of Object.entries(patches)) {
    for (const [how, sizes] of Object.entries(chunkings)) {
      const label = `${kind}, ${how}`;
      const out = file('ps-target', 'before');
      const phases = [];
      const stream = bindelta.createPatchStream(oldPath, out, { onProgress: (p) => phases.push(p) });
      let finished = false;
      stream.on('finish', () => {
        finished = true;
        // 'finish' comes once the output is in place.
        assert.ok(fs.readFileSync(out).equals(newer), label);
      });
      await pipeline(pieces(patch, sizes), stream);
      assert.ok(finished, label);
      assert.ok(fs.readFileSync(out).equals(newer), label);
      const ends = phases.filter((p) => p.done === p.total).map((p) => p.phase);
      assert.deepEqual([...new Set(ends)], ['apply', 'write'], label);
      assert.deepEqual(leftovers('ps-target'), [], label);
    }
  }
});

test('a stream that fails, ends early, is aborted or destroyed leaves the target as it was and nothing staged',
  async (t) => {
    const { dir, file, patches, oldPath, otherOld } = setUp(t);
    const patch = patches['format 1'];
    const patchFile = file('patch', patch);
    const truncated = patch.subarray(0, patch.length >> 1);
    // What patch() gives for the same patch file, path aside.
    const patchError = async (bytes, options = {}, old = oldPath) => {
      const at = file('p.in', bytes);
      const err = await bindelta.patch(old, file('never'), at, options).then(() => null, (e) => e);
      assert.notEqual(err, null);
      return shape(err);
    };
    const cases = [
      { name: 'damaged', feed: Buffer.from('this is not a patch'), expect: () => patchError(Buffer.from('this is not a patch')) },
      { name: 'ends early', feed: truncated, expect: () => patchError(truncated) },
      { name: 'empty', feed: Buffer.alloc(0), expect: () => patchError(Buffer.alloc(0)) },
      { name: 'too large', feed: patch, options: { maxOutputSize: 1000 }, expect: () => patchError(patch, { maxOutputSize: 1000 }) },
      { name: 'old file missing', feed: patch, old: path.join(dir, 'missing'),
        expect: () => patchError(patch, {}, path.join(dir, 'missing')) },
      { name: 'wrong old file, format 1 with a header', feed: patches['format 1 with a header'], old: otherOld, oldPathNamed: true,
        expect: () => patchError(patches['format 1 with a header'], {}, otherOld) },
      { name: 'wrong old file, format 2', feed: patches['format 2'], old: otherOld, oldPathNamed: true,
        expect: () => patchError(patches['format 2'], {}, otherOld) },
      { name: 'the source fails', source: () => Readable.from((function* broken() {
        yield patch.subarray(0, 100);
        throw new Error('connection reset');
      })()), expect: async () => ({ message: 'connection reset', code: undefined, kind: undefined, name: 'Error' }) },
      { name: 'aborted', abortAfter: 100, feed: patch,
        expect: async () => ({ message: 'The operation was aborted', code: 'ABORT_ERR', kind: undefined, name: 'AbortError' }) },
      { name: 'aborted before it starts', feed: patch, options: { signal: AbortSignal.abort('gone') },
        expect: async () => ({ message: 'The operation was aborted', code: 'ABORT_ERR', kind: undefined, name: 'AbortError' }) },
      // The patch comes in quarters, further apart than reports are, and
      // its last quarter only once a report has reached JavaScript (or after
      // 5 s), so the throw comes before the output is in place.
      (() => {
        const zeros = zeroRunFrame([entry(0, 64 << 20, 0), 64 << 20]);
        let reported;
        const report = new Promise((resolve) => { reported = resolve; });
        const quarter = Math.ceil(zeros.length / 4);
        return { name: 'onProgress throws', old: file('empty', ''),
          source: () => Readable.from((async function* held() {
            for (let at = 0; at < 3 * quarter; at += quarter) {
              yield zeros.subarray(at, at + quarter);
              await new Promise((resolve) => setTimeout(resolve, 150));
            }
            await Promise.race([report, new Promise((resolve) => setTimeout(resolve, 5000))]);
            yield zeros.subarray(3 * quarter);
          })()),
          options: { onProgress: () => { reported(); throw new RangeError('no progress'); } },
          expect: async () => ({ message: 'no progress', code: undefined, kind: undefined, name: 'RangeError' }) };
      })(),
    ];
    for (const c of cases) {
      const out = file('ps-target', 'before');
      const controller = new AbortController();
      const options = c.abortAfter === undefined ? c.options : { signal: controller.signal };
      const stream = bindelta.createPatchStream(c.old ?? oldPath, out, options);
      // An abort comes while the stream is still open, waiting for more.
      const source = c.source?.() ?? (c.abortAfter === undefined ? Readable.from([c.feed])
        : Readable.from((async function* slow() {
          yield c.feed.subarray(0, c.abortAfter);
          controller.abort(new Error('stop'));
          await new Promise((resolve) => setTimeout(resolve, 5000));
        })()));
      const err = await pipeline(source, stream).then(() => null, (e) => e);
      assert.notEqual(err, null, c.name);
      assert.deepEqual(shape(err), await c.expect(), c.name);
      if (c.oldPathNamed) assert.equal(err.path, c.old, c.name);
      if (c.abortAfter !== undefined) assert.equal(err.cause.message, 'stop', c.name);
      // The error is reported once the work is over.
      assert.equal(fs.readFileSync(out, 'utf8'), 'before', c.name);
      assert.deepEqual(leftovers('ps-target', [dir]), [], c.name);
    }

    // destroy() halfway: 'close' without an error, the target kept.
    const out = file('ps-target', 'before');
    const stream = bindelta.createPatchStream(oldPath, out);
    stream.write(patch.subarray(0, 200));
    const closed = new Promise((resolve) => stream.on('close', resolve));
    let errored = false;
    stream.on('error', () => { errored = true; });
    setTimeout(() => stream.destroy(), 50);
    await closed;
    assert.equal(errored, false);
    assert.equal(fs.readFileSync(out, 'utf8'), 'before');
    assert.deepEqual(leftovers('ps-target', [dir]), []);
    // The patch file itself still applies: nothing above changed the inputs.
    await bindelta.patch(oldPath, out, patchFile);
  });

// A second-format header is trusted only once the check over the whole
// file agrees with it, so only the first format's header can refuse early.
test('a wrong old file is refused as soon as a first-format header names it, while the stream is still open',
  async (t) => {
  const { dir, file, patches, otherOld } = setUp(t);
  for (const kind of ['format 1 with a header']) {
    const out = file('ps-target', 'before');
    const stream = bindelta.createPatchStream(otherOld, out);
    // The header and a little more, then nothing: the end never comes.
    stream.write(patches[kind].subarray(0, 400));
    const err = await new Promise((resolve) => {
      stream.on('error', resolve);
      setTimeout(() => resolve(null), 2000);
    });
    if (!stream.closed) {
      stream.destroy();
      await new Promise((resolve) => stream.on('close', resolve));
    }
    assert.notEqual(err, null, `${kind}: no error before the end`);
    assert.equal(err.kind, 'wrong-old-file', kind);
    assert.equal(err.path, otherOld, kind);
    assert.equal(fs.readFileSync(out, 'utf8'), 'before', kind);
    assert.deepEqual(leftovers('ps-target', [dir]), [], kind);
  }
});

test('the arguments and options are checked as patch checks them, before anything starts', (t) => {
  const { file, oldPath } = setUp(t);
  const out = file('out');
  const thrown = (call) => {
    try {
      call();
    } catch (err) {
      return { ...shape(err), type: err.constructor.name };
    }
    return null;
  };
  for (const [args, options] of [[[42, out], undefined], [[oldPath, null], undefined],
    [[oldPath, out], { maxOutputSize: -1 }], [[oldPath, out], { mode: 0o10000 }], [[oldPath, out], { signal: {} }],
    [[oldPath, out], { onProgress: 'often' }], [[oldPath, out], { memoryLimit: '1G' }]]) {
    const label = JSON.stringify(options ?? args);
    const expected = thrown(() => bindelta.patch(args[0], args[1], 'patch', options));
    assert.notEqual(expected, null, label);
    assert.deepEqual(thrown(() => bindelta.createPatchStream(args[0], args[1], options)), expected, label);
  }
  assert.equal(fs.existsSync(out), false);
});

// A patch of `size` bytes of extra data, stored raw: as long as what it
// rebuilds, and read only as fast as the work takes it.
function rawPatch(data) {
  return zeroRunFrame([Buffer.concat([entry(0, data.length, 0), data])]);
}

test('writes wait while no task thread reads, and more streams than threads all complete', async (t) => {
  const { dir, file, patches, oldPath, newer } = setUp(t);
  const empty = file('empty', Buffer.alloc(0));
  // Streams that wait for their patch hold every task thread.
  const holders = Array.from({ length: 6 }, (_, i) => bindelta.createPatchStream(oldPath, file(`held${i}`)));
  for (const holder of holders) holder.on('error', () => {});
  await new Promise((resolve) => setTimeout(resolve, 100));

  const data = random(21, 16 << 20);
  const patch = rawPatch(data);
  let produced = 0;
  const source = Readable.from((function* lazily() {
    for (let at = 0; at < patch.length; at += 65536) {
      produced = at;
      yield patch.subarray(at, at + 65536);
    }
  })());
  const queued = pipeline(source, bindelta.createPatchStream(empty, file('big')));
  await new Promise((resolve) => setTimeout(resolve, 300));
  // What the socket and the streams' buffers hold, not the patch.
  assert.ok(produced < 4 << 20, `${produced} bytes taken while no thread reads`);

  // Twelve more, fed in pieces, queue behind the holders.
  const many = Array.from({ length: 12 }, (_, i) => {
    const kind = Object.keys(patches)[i % 3];
    return pipeline(pieces(patches[kind], randomSizes(40 + i)), bindelta.createPatchStream(oldPath, file(`many${i}`)));
  });
  for (const holder of holders) holder.end(patches['format 1']);
  await Promise.all([queued, ...many]);
  assert.ok(fs.readFileSync(file('big')).equals(data));
  for (let i = 0; i < 12; i++) assert.ok(fs.readFileSync(file(`many${i}`)).equals(newer), `stream ${i}`);
  for (let i = 0; i < holders.length; i++) assert.ok(fs.readFileSync(file(`held${i}`)).equals(newer), `holder ${i}`);
  assert.deepEqual(leftovers('big', [dir]), []);
});

test('memory stays flat while a large output is rebuilt from a small patch as it arrives', (t) => {
  const dir = scratchDir(t);
  const size = 256 << 20;
  fs.writeFileSync(path.join(dir, 'empty'), '');
  fs.writeFileSync(path.join(dir, 'zeros.patch'), zeroRunFrame([entry(0, size, 0), size]));
  const r = spawnSync(process.execPath, [fixture('patch-stream-memory.js'), path.resolve(__dirname, '..'),
    path.join(dir, 'empty'), path.join(dir, 'zeros'), path.join(dir, 'zeros.patch')], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const { error, size: written, growthKiB } = JSON.parse(r.stdout);
  assert.equal(error, null);
  assert.equal(written, size);
  assert.ok(growthKiB < 64 * 1024, `the peak resident memory grew by ${growthKiB} KiB for ${size >> 20} MiB of output`);
});

test('a stream waiting for its patch lets the process exit and a worker terminate at once, leaving nothing', (t) => {
  const { dir, oldPath } = setUp(t);
  for (const how of ['exit', 'worker']) {
    const out = path.join(dir, `out-${how}`);
    const r = spawnSync(process.execPath, [fixture('patch-stream-exit.js'), path.resolve(__dirname, '..'), how, oldPath, out],
      { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.error, undefined, `${how}: the process did not end`);
    assert.equal(r.status, 0, `${how}: ${r.stderr}`);
    assert.equal(r.stdout, 'stopped\n', how);
    assert.equal(fs.existsSync(out), false, how);
    assert.deepEqual(leftovers(`out-${how}`, [dir]), [], how);
  }
});

test('the command line applies a patch on standard input as it arrives, without a copy', async (t) => {
  const { dir, file, patches, oldPath, newer } = setUp(t);
  const tmp = fs.mkdtempSync(path.join(dir, 'tmp-'));
  const patch = patches['format 1'];
  const child = spawn(process.execPath, [BIN, 'patch', oldPath, 'out', '-'], {
    cwd: dir, env: { ...process.env, TMPDIR: tmp }, stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const closed = new Promise((resolve) => child.on('close', resolve));
  child.stdin.write(patch.subarray(0, 1000));
  await new Promise((resolve) => setTimeout(resolve, 500));
  // Half a patch in, the command waits for the rest with nothing on disk.
  assert.deepEqual(fs.readdirSync(tmp), []);
  child.stdin.end(patch.subarray(1000));
  assert.equal(await closed, 0, stderr);
  assert.ok(fs.readFileSync(file('out')).equals(newer));
  assert.deepEqual(fs.readdirSync(tmp), []);
});
