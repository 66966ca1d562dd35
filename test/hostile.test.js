'use strict';
// The module in an unfriendly file system: inputs that are FIFOs, sockets or
// devices, outputs that are, inputs that change while they are read, and the
// context every error carries (path, errno, syscall, corrupt).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const bindelta = require('..');
const { fixture, scratchDir, leftovers, random } = require('./helpers');

const NO_DEVICE = 'No such device (os error 19)';
// Names no other test (nor another process's) stages under.
const OUT = `hostile-out-${process.pid}`;
const PATCH = `hostile-patch-${process.pid}`;
const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;

// A FIFO, a listening socket and (as root) a character device in `dir`.
async function specialFiles(t, dir) {
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  const socket = path.join(dir, 'socket');
  const server = net.createServer();
  await new Promise((resolve) => server.listen(socket, resolve));
  t.after(() => server.close());
  const files = { fifo, socket };
  if (isRoot) {
    files.device = path.join(dir, 'null');
    execFileSync('mknod', [files.device, 'c', '1', '3']);
  } else {
    files.device = '/dev/null';
  }
  return files;
}

function kind(file) {
  const st = fs.statSync(file);
  if (st.isFIFO()) return 'fifo';
  if (st.isSocket()) return 'socket';
  if (st.isCharacterDevice()) return 'device';
  return st.isFile() ? 'file' : 'other';
}

async function outcome(fn) {
  try {
    await fn();
    return null;
  } catch (e) {
    return { message: e.message, code: e.code, path: e.path, errno: e.errno, syscall: e.syscall, corrupt: e.corrupt, kind: e.kind };
  }
}

test('a FIFO, a socket or a device as an input fails at once, and the thread pool stays free', async (t) => {
  const dir = scratchDir(t);
  const special = await specialFiles(t, dir);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, random(1, 5000));
  const patch = path.join(dir, PATCH);
  bindelta.diffSync(file, file, patch);
  const out = path.join(dir, OUT);

  for (const [what, input] of Object.entries(special)) {
    // Each input position of each operation, one at a time.
    const calls = [
      ['diff', 'old', [input, file, out]], ['diff', 'new', [file, input, out]],
      ['patch', 'old', [input, out, patch]], ['patch', 'patch', [file, out, patch].map((p) => (p === patch ? input : p))],
      ['verifyPatch', 'old', [input, file, patch]], ['verifyPatch', 'new', [file, input, patch]],
      ['verifyPatch', 'patch', [file, file, input]],
    ];
    for (const [op, role, args] of calls) {
      const name = `${op} with a ${what} as ${role}`;
      const expected = { message: NO_DEVICE, code: 'GenericFailure', path: input, errno: -19, syscall: 'open', corrupt: undefined, kind: 'not-file' };
      assert.deepEqual(await outcome(() => bindelta[op + 'Sync'](...args)), expected, name + ' (sync)');
      // More promises than Node has pool threads: none may hold one.
      const pending = Array.from({ length: 6 }, () => outcome(() => bindelta[op](...args)));
      const read = await fs.promises.readFile(file);
      assert.equal(read.length, 5000, name);
      for (const result of await Promise.all(pending)) assert.deepEqual(result, expected, name + ' (promise)');
    }
  }
  assert.equal(fs.existsSync(out), false);
  assert.deepEqual(leftovers(OUT), []);
});

test('a device, FIFO or socket at the output path, directly or through a link, is refused and left alone', async (t) => {
  const dir = scratchDir(t);
  const special = await specialFiles(t, dir);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, random(2, 5000));
  const patch = path.join(dir, PATCH);
  bindelta.diffSync(file, file, patch);

  for (const [what, target] of Object.entries(special)) {
    const link = path.join(dir, 'link-to-' + what);
    fs.symlinkSync(target, link);
    const before = kind(target);
    for (const out of [target, link]) {
      for (const [op, args] of [['diff', [file, file, out]], ['patch', [file, out, patch]]]) {
        for (const form of ['Sync', '']) {
          const result = await outcome(() => bindelta[op + form](...args));
          assert.equal(result && result.message, 'Path is not a file: ' + out, `${op}${form} onto ${out}`);
          assert.equal(result.path, out);
        }
      }
      assert.equal(kind(target), before, what);
      assert.equal(fs.lstatSync(link).isSymbolicLink(), true);
    }
  }
  assert.deepEqual(leftovers('link-to-'), []);
});

test('errors carry the path, their kind, and system errors errno and syscall; damaged patches are corrupt', async (t) => {
  const dir = scratchDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, random(3, 20000));
  const patch = path.join(dir, PATCH);
  bindelta.diffSync(file, file, patch);
  const missing = path.join(dir, 'missing');
  const damaged = path.join(dir, 'damaged');
  fs.writeFileSync(damaged, fs.readFileSync(patch).subarray(0, 20));
  const noDir = path.join(dir, 'no-such-dir', OUT);

  const cases = [
    ['missing old file of a diff', () => bindelta.diffSync(missing, file, patch),
      { message: 'Old file not found: ' + missing, path: missing, errno: -2, syscall: 'statx', kind: 'not-found' }],
    ['missing input of a verify', () => bindelta.verifyPatchSync(file, missing, patch),
      { message: 'No such file or directory (os error 2)', path: missing, errno: -2, syscall: 'open', kind: 'not-found' }],
    ['unreadable input: a directory read by verify', () => bindelta.verifyPatch(dir, file, patch),
      { message: 'Is a directory (os error 21)', path: dir, errno: -21, syscall: 'read', kind: 'system' }],
    ['missing output directory, found before the diff', () => bindelta.diff(file, file, noDir),
      { message: 'No such file or directory (os error 2)', path: noDir, errno: -2, syscall: 'stat', kind: 'not-found' }],
    ['damaged patch', () => bindelta.patch(file, path.join(dir, OUT), damaged),
      { message: 'incomplete frame', path: damaged, corrupt: true, kind: 'corrupt' }],
    ['damaged patch in a verify', () => bindelta.verifyPatchSync(file, file, damaged),
      { message: 'incomplete frame', path: damaged, corrupt: true, kind: 'corrupt' }],
    ['a file size of nothing', () => bindelta.getFileSizeSync(missing),
      { message: 'No such file or directory (os error 2)', path: missing, errno: -2, syscall: 'statx', kind: 'not-found' }],
    ['a directory where a file is needed', () => bindelta.checkFileAccessSync(dir),
      { message: 'Path is not a file: ' + dir, path: dir, kind: 'not-file' }],
    ['a patch that gives more than the cap', () => bindelta.patch(file, path.join(dir, OUT), patch, { maxOutputSize: 100 }),
      { message: 'the patch gives more than the maximum output size of 100 bytes', path: patch, kind: 'too-large' }],
  ];
  for (const [name, fn, expected] of cases) {
    const got = await outcome(fn);
    assert.deepEqual(got, { code: 'GenericFailure', errno: undefined, syscall: undefined, corrupt: undefined, ...expected }, name);
  }
  assert.equal(fs.existsSync(path.join(dir, OUT)), false);
});

test('an input truncated by another process during a diff, patch or verify: a clear error or a right result', async (t) => {
  const dir = scratchDir(t);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const patchPath = path.join(dir, PATCH);
  const outPath = path.join(dir, OUT);
  // Large enough for a diff of a second or more.
  const oldData = random(4, 48 << 20);
  const newData = Buffer.from(oldData);
  for (let i = 0; i < newData.length; i += 4099) newData[i] ^= 0x5a;
  const write = () => {
    fs.writeFileSync(oldPath, oldData);
    fs.writeFileSync(newPath, newData);
  };
  write();
  bindelta.diffSync(oldPath, newPath, patchPath);
  const goodPatch = fs.readFileSync(patchPath);

  const truncateSoon = (file) => {
    const child = spawn('sh', ['-c', `sleep 0.2; truncate -s 1000 '${file}'`]);
    return new Promise((resolve) => child.on('exit', resolve));
  };
  const runs = [
    ['diff, new file truncated', newPath, () => bindelta.diff(oldPath, newPath, patchPath), patchPath],
    ['diff, old file truncated', oldPath, () => bindelta.diff(oldPath, newPath, patchPath), patchPath],
    ['patch, old file truncated', oldPath, () => bindelta.patch(oldPath, outPath, patchPath), outPath],
    ['verify, new file truncated', newPath, () => bindelta.verifyPatch(oldPath, newPath, patchPath), null],
  ];
  for (const [name, victim, run, output] of runs) {
    write();
    fs.writeFileSync(patchPath, goodPatch);
    if (output === outPath) fs.rmSync(outPath, { force: true });
    const before = output && fs.existsSync(output) ? fs.readFileSync(output) : null;
    const cut = truncateSoon(victim);
    const result = await outcome(run);
    await cut;
    if (result !== null && result.message !== undefined) {
      const allowed = ['File changed while it was read: ' + victim, 'unexpected end of file'];
      assert.ok(allowed.includes(result.message), `${name}: ${result.message}`);
      if (result.message === allowed[0]) assert.equal(result.kind, 'changed', name);
      if (output !== null) {
        const after = fs.existsSync(output) ? fs.readFileSync(output) : null;
        assert.deepEqual(after, before, `${name}: the output changed`);
      }
    } else if (output === patchPath) {
      // Finished before the cut: the patch is that of the untouched files.
      assert.ok(fs.readFileSync(patchPath).equals(goodPatch), name);
    } else if (output === outPath) {
      assert.ok(fs.readFileSync(outPath).equals(newData), name);
    }
    assert.deepEqual(leftovers(PATCH), [], name);
    assert.deepEqual(leftovers(OUT), [], name);
  }
});

// A call and whether it reported progress before it failed.
async function outcomeAndProgress(op, args) {
  let reports = 0;
  const got = await outcome(() => bindelta[op](...args, { onProgress: () => { reports++; } }));
  return { ...got, reports };
}

test('directories as inputs and outputs, and "dir/.", fail with their texts; outputs before any work', async (t) => {
  const dir = scratchDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, random(4, 300000));
  const patch = path.join(dir, PATCH);
  bindelta.diffSync(file, file, patch);
  const sub = path.join(dir, 'sub');
  fs.mkdirSync(sub);
  fs.writeFileSync(path.join(sub, 'inside'), 'x');
  const IS_DIR = 'Is a directory (os error 21)';

  // Read as inputs: the read of a directory fails; a mapped old file of a
  // patch or a diff is not a regular file.
  const inputs = [
    ['patch file of a patch', 'patchSync', [file, path.join(dir, OUT), sub], IS_DIR, 'read'],
    ['old file of a verify', 'verifyPatchSync', [sub, file, patch], IS_DIR, 'read'],
    ['new file of a verify', 'verifyPatchSync', [file, sub, patch], IS_DIR, 'read'],
    ['patch file of a verify', 'verifyPatchSync', [file, file, sub], IS_DIR, 'read'],
    ['old file of a patch', 'patchSync', [sub, path.join(dir, OUT), patch], NO_DEVICE, 'open'],
    ['old file of a diff', 'diffSync', [sub, file, path.join(dir, OUT)], NO_DEVICE, 'open'],
  ];
  for (const [name, op, args, message, syscall] of inputs) {
    for (const form of [op, op.replace('Sync', '')]) {
      const got = await outcome(() => bindelta[form](...args));
      assert.equal(got && got.message, message, `${name} (${form})`);
      assert.equal(got.syscall, syscall, `${name} (${form})`);
    }
  }

  // Outputs: refused before the work, so no progress is ever reported.
  const outputs = [
    ['a directory', sub, IS_DIR],
    ['a directory, with "/"', sub + '/', 'Not a directory (os error 20)'],
    ['"dir/."', sub + '/.', 'Invalid file path'],
    ['"dir/./"', sub + '/./', 'Invalid file path'],
    ['in a missing directory', path.join(dir, 'missing', OUT), 'No such file or directory (os error 2)'],
    ['under a file', path.join(file, OUT), 'Not a directory (os error 20)'],
  ];
  for (const [name, target, message] of outputs) {
    for (const [op, args] of [['diff', [file, file, target]], ['patch', [file, target, patch]]]) {
      const got = await outcomeAndProgress(op, args);
      assert.equal(got.message, message, `${op} onto ${name}`);
      assert.equal(got.reports, 0, `${op} onto ${name}: refused only after the work`);
      assert.throws(() => bindelta[op + 'Sync'](...args), { message }, `${op}Sync onto ${name}`);
    }
  }
  assert.deepEqual(fs.readdirSync(sub), ['inside']);
  assert.deepEqual(leftovers('sub'), []);
  assert.deepEqual(leftovers(OUT), []);
});

test('links to a process\'s descriptors at the output path are refused and left as they are', async (t) => {
  if (!fs.existsSync('/proc/self/fd')) return t.skip('needs /proc');
  const dir = scratchDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, random(5, 5000));
  const patch = path.join(dir, PATCH);
  bindelta.diffSync(file, file, patch);
  // A regular file open in this process, whose descriptor links lead to it.
  const held = path.join(dir, 'held');
  fs.writeFileSync(held, 'held');
  const fd = fs.openSync(held, 'r+');
  t.after(() => fs.closeSync(fd));
  // Links such as /dev/stdout is, made here.
  const stdoutLike = path.join(dir, 'stdout-like');
  fs.symlinkSync(`/proc/self/fd/${fd}`, stdoutLike);
  const fdDirLike = path.join(dir, 'fd-like');
  fs.symlinkSync('/proc/self/fd', fdDirLike);
  const chained = path.join(dir, 'chained');
  fs.symlinkSync('stdout-like', chained);

  for (const target of [`/proc/self/fd/${fd}`, `/proc/${process.pid}/fd/${fd}`, `/dev/fd/${fd}`, stdoutLike,
    path.join(fdDirLike, String(fd)), chained]) {
    for (const [op, args] of [['diff', [file, file, target]], ['patch', [file, target, patch]]]) {
      for (const form of ['Sync', '']) {
        const got = await outcome(() => bindelta[op + form](...args));
        assert.equal(got && got.message, 'Path is not a file: ' + target, `${op}${form} onto ${target}`);
        assert.equal(got.path, target);
      }
    }
  }
  assert.equal(fs.readlinkSync(stdoutLike), `/proc/self/fd/${fd}`);
  assert.equal(fs.readlinkSync(chained), 'stdout-like');
  assert.equal(fs.readFileSync(held, 'utf8'), 'held');
  // An ordinary link is replaced, not followed.
  const link = path.join(dir, 'link');
  fs.symlinkSync(held, link);
  bindelta.patchSync(file, link, patch);
  assert.equal(fs.lstatSync(link).isFile(), true);
  assert.equal(fs.readFileSync(held, 'utf8'), 'held');
});

// /dev/stdout and /dev/stderr themselves, with standard output and error
// redirected to files: in a mount namespace of its own with a tmpfs on
// /dev holding the two links (fixtures/dev-links-child.js), so the machine's
// /dev is never at stake.
test('/dev/stdout and /dev/stderr as the output, redirected to files, are refused and stay links',
  { skip: !isRoot && 'needs root for a mount namespace' }, (t) => {
    const dir = scratchDir(t);
    const file = path.join(dir, 'file');
    fs.writeFileSync(file, random(6, 5000));
    const patch = path.join(dir, PATCH);
    bindelta.diffSync(file, file, patch);
    const report = path.join(dir, 'report');
    const out = fs.openSync(path.join(dir, 'stdout'), 'w');
    const err = fs.openSync(path.join(dir, 'stderr'), 'w');
    const r = require('node:child_process').spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath,
      fixture('dev-links-child.js'), path.resolve(__dirname, '..'), report, file, patch], { stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    if (r.error || (r.status !== 0 && !fs.existsSync(report))) {
      return t.skip(`no private mount namespace here: ${fs.readFileSync(path.join(dir, 'stderr'), 'utf8')}`);
    }
    const refused = (target) => 'Path is not a file: ' + target;
    assert.deepEqual(JSON.parse(fs.readFileSync(report, 'utf8')),
      [refused('/dev/stdout'), refused('/dev/stdout'), true, refused('/dev/stderr'), refused('/dev/stderr'), true]);
    assert.equal(fs.statSync(path.join(dir, 'stdout')).size, 0);
  });
