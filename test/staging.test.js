'use strict';
// Where outputs are staged, against a hostile machine: a /dev/shm too small
// for the output, how many bytes an output costs where the target is on
// another file system than /dev/shm and where it is on the same one, a
// process killed while its output is written beside the target, and
// another user watching /dev/shm for staged bytes. Each case needs something of the machine (root, mount
// namespaces, the user nobody, a target on another file system than
// /dev/shm) and is skipped, with the reason, where it is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const bindelta = require('..');
const { fixture, fixtureCopy, scratchDir, leftovers, random, entry, zeroRunFrame, NOBODY, whyNoNamespace, whyNoNobody } = require('./helpers');

const MODULE = path.resolve(__dirname, '..');
const MiB = 1024 * 1024;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether `dir` takes unnamed files (O_TMPFILE).
function takesUnnamedFiles(dir) {
  try {
    fs.closeSync(fs.openSync(dir, fs.constants.O_WRONLY | fs.constants.O_DIRECTORY | 0o20000000, 0o600));
    return true;
  } catch {
    return false;
  }
}

function whyNoCrossDevice() {
  if (process.platform !== 'linux' || !fs.existsSync('/proc/self/fd')) return 'needs Linux and /proc';
  if (!fs.existsSync('/dev/shm')) return 'needs /dev/shm';
  if (fs.statSync('/dev/shm').dev === fs.statSync(os.tmpdir()).dev) {
    return `the temporary directory ${os.tmpdir()} is on the file system of /dev/shm: no copy across file systems`;
  }
  if (!takesUnnamedFiles(os.tmpdir())) return `the file system of ${os.tmpdir()} has no unnamed files (O_TMPFILE)`;
  return false;
}

function whyNoOtherUser() {
  if (!fs.existsSync('/dev/shm')) return 'needs /dev/shm';
  return whyNoNobody();
}

test('a 64 MiB /dev/shm: a 100 MiB patch output and a diff with a patch over 64 MiB succeed, nothing left',
  { skip: whyNoNamespace() }, (t) => {
    const work = scratchDir(t, 'bindelta-small-shm-');
    const r = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath,
      path.join(__dirname, 'fixtures', 'small-shm-child.js'), work], { encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, r.stderr);
    const report = JSON.parse(r.stdout);
    assert.equal(report.failed, undefined, report.failed);
    t.diagnostic(`patchSync ${report.patchSeconds} s, diffSync ${report.diffSeconds} s`);
    assert.equal(report.patch, null, 'patchSync failed');
    assert.equal(report.patchSize, 100 * MiB);
    assert.equal(report.patchRight, true, 'the rebuilt file has other bytes');
    assert.equal(report.diff, null, 'diffSync failed');
    assert.ok(report.diffPatchSize > 64 * MiB, `the patch is only ${report.diffPatchSize} bytes`);
    assert.equal(report.diffRight, true, 'the patch does not rebuild the new file');
    assert.deepEqual(report.shmAfterPatch, [], 'left in /dev/shm by the patch');
    assert.deepEqual(report.shmAfterDiff, [], 'left in /dev/shm by the diff');
    assert.deepEqual(report.workEntries, ['hundred.patch', 'large.patch', 'new', 'old', 'rebuilt', 'small-old']);
  });

function whyNoOtherFileSystem() {
  if (process.platform !== 'linux' || !fs.existsSync('/proc/self/io')) return 'needs Linux and /proc/self/io';
  if (!fs.existsSync('/dev/shm')) return 'needs /dev/shm';
  if (fs.statSync('/dev/shm').dev === fs.statSync(os.tmpdir()).dev) {
    return `the temporary directory ${os.tmpdir()} is on the file system of /dev/shm`;
  }
  return false;
}

test('a patch output is written once, beside a target on another file system than /dev/shm and in /dev/shm for one on its file system',
  { skip: whyNoOtherFileSystem() }, (t) => {
    const dir = scratchDir(t, 'bindelta-written-');
    const oldPath = path.join(dir, 'old');
    const patchPath = path.join(dir, 'zeros.patch');
    fs.writeFileSync(oldPath, 'old\n');
    const size = 64 * MiB;
    fs.writeFileSync(patchPath, zeroRunFrame([entry(0, size, 0), size]));
    const inShm = fs.mkdtempSync('/dev/shm/bindelta-written-');
    t.after(() => fs.rmSync(inShm, { recursive: true, force: true }));
    const name = `written-target-${process.pid}`;
    for (const targetDir of [dir, inShm]) {
      const target = path.join(targetDir, name);
      const r = spawnSync(process.execPath, [fixture('patch-written.js'), MODULE, oldPath, target, patchPath], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      const { written } = JSON.parse(r.stdout);
      t.diagnostic(`${targetDir}: ${written} bytes written for a ${size}-byte output`);
      assert.ok(written >= size && written < size + MiB, `${written} bytes written for a ${size}-byte output into ${targetDir}`);
      assert.equal(fs.statSync(target).size, size);
      fs.rmSync(target);
    }
    assert.deepEqual(leftovers(name, [dir, inShm]), []);
  });

// The descriptor of an unnamed file in `dir` that process `pid` holds, if any.
function unnamedFileIn(pid, dir) {
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return null;
  }
  for (const fd of fds) {
    let link;
    try {
      link = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    if (link.startsWith(dir + '/') && link.endsWith(' (deleted)')) return fd;
  }
  return null;
}

test('a patch killed by SIGKILL while it writes its output in the target\'s directory leaves nothing there',
  { skip: whyNoCrossDevice() }, async (t) => {
    const dir = scratchDir(t, 'bindelta-kill-');
    const oldPath = path.join(dir, 'old');
    const patchPath = path.join(dir, 'zeros.patch');
    const outDir = path.join(dir, 'out');
    fs.mkdirSync(outDir);
    const target = path.join(outDir, `killed-target-${process.pid}`);
    fs.writeFileSync(oldPath, 'old\n');
    // 256 MiB of zeros from an 8 KiB patch: staged beside the target (the
    // disk is not /dev/shm's file system) for long enough to be caught at
    // it.
    const size = 256 * MiB;
    fs.writeFileSync(patchPath, zeroRunFrame([entry(0, size, 0), size]));
    const removeStaged = () => {
      for (const file of leftovers(path.basename(target))) fs.rmSync(file, { force: true });
    };
    t.after(removeStaged);

    let caught = false;
    for (let attempt = 1; attempt <= 3 && !caught; attempt++) {
      fs.writeFileSync(target, 'previous content\n');
      const child = spawn(process.execPath, [fixture('patch-sync.js'), MODULE, oldPath, target, patchPath],
        { stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      // Watch for the staged output: an unnamed file in the target's
      // directory.
      const deadline = Date.now() + 30000;
      while (child.exitCode === null && Date.now() < deadline) {
        if (unnamedFileIn(child.pid, outDir) !== null) {
          // Stopped, it is still writing (or it finished in the meantime,
          // and then this attempt does not count).
          process.kill(child.pid, 'SIGSTOP');
          caught = unnamedFileIn(child.pid, outDir) !== null;
          process.kill(child.pid, 'SIGKILL');
          break;
        }
        await sleep(1);
      }
      const end = await exited;
      if (!caught) {
        assert.equal(end.code, 0, `the patch ended with ${end.code} ${end.signal}: ${stderr}`);
        assert.equal(fs.statSync(target).size, size);
        removeStaged();
        continue;
      }
      t.diagnostic(`killed while writing, at attempt ${attempt}`);
      assert.equal(end.signal, 'SIGKILL');
      assert.deepEqual(fs.readdirSync(outDir), [path.basename(target)], 'left in the target\'s directory');
      assert.equal(fs.readFileSync(target, 'utf8'), 'previous content\n');
      // Nothing was staged anywhere else either.
      assert.deepEqual(leftovers(path.basename(target)), []);
    }
    if (!caught) t.skip('every patch finished its copy before it could be stopped');
  });

// Starts the reader of fixtures/staging-reader.js as nobody, over the staging
// directories and the target directories given.
function startReader(staging, targets) {
  const child = spawn('setpriv', ['--reuid=' + NOBODY, '--regid=' + NOBODY, '--clear-groups', process.execPath,
    fixtureCopy('staging-reader.js'), JSON.stringify(staging), JSON.stringify(targets)], { stdio: ['ignore', 'pipe', 'pipe'], cwd: '/' });
  const lines = [];
  let rest = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    rest += chunk;
    const parts = rest.split('\n');
    rest = parts.pop();
    for (const line of parts) lines.push(JSON.parse(line));
  });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Waits until `predicate` holds of the lines so far, or the reader ends.
  const until = async (predicate, what) => {
    const deadline = Date.now() + 10000;
    while (!predicate(lines)) {
      assert.equal(child.exitCode, null, `the reader ended: ${stderr}`);
      assert.ok(Date.now() < deadline, `the reader never ${what}`);
      await sleep(5);
    }
  };
  const stop = async () => {
    // Let it report what it read last.
    await sleep(50);
    child.kill('SIGKILL');
    await exited;
    return lines.filter((line) => !line.ready);
  };
  return { until, stop };
}

test('as root with umask 022, nobody reads no staged byte of an output bound for a 0700 directory',
  { skip: whyNoOtherUser() }, async (t) => {
    const dir = scratchDir(t, 'bindelta-private-inputs-');
    const oldPath = path.join(dir, 'old');
    const old = random(21, MiB);
    fs.writeFileSync(oldPath, old);
    // 16 copies of the old file: 16 MiB that take a while to copy.
    const patchPath = path.join(dir, 'copies.patch');
    const parts = [];
    for (let i = 0; i < 16; i++) parts.push(entry(MiB, 0, -MiB), MiB);
    fs.writeFileSync(patchPath, zeroRunFrame(parts));
    const small = path.join(dir, 'small.patch');
    fs.writeFileSync(small, zeroRunFrame([entry(64 * 1024, 0, 0), 64 * 1024]));

    // Target directories of mode 0700: one on the disk (the output is
    // copied there from /dev/shm) and, where it is another file system,
    // one in /dev/shm itself (the staged file is renamed straight in).
    const onDisk = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-private-'));
    const inShm = fs.mkdtempSync('/dev/shm/bindelta-private-');
    t.after(() => {
      fs.rmSync(onDisk, { recursive: true, force: true });
      fs.rmSync(inShm, { recursive: true, force: true });
    });
    for (const d of [onDisk, inShm]) fs.chmodSync(d, 0o700);
    const name = `private-target-${process.pid}`;

    const reader = startReader(['/dev/shm', os.tmpdir()], [onDisk, inShm]);
    await reader.until((lines) => lines.some((line) => line.ready), 'started');
    // The reader finds a staged file that others may read.
    const control = `/dev/shm/bsdiff_control-${process.pid}`;
    fs.writeFileSync(control, 'readable', { mode: 0o644 });
    fs.chmodSync(control, 0o644);
    await reader.until((lines) => lines.some((line) => line.file === control), 'read a readable file');
    fs.rmSync(control);

    const umask = process.umask(0o022);
    try {
      for (let i = 0; i < 3; i++) {
        const target = path.join(onDisk, name);
        bindelta.patchSync(oldPath, target, patchPath);
        assert.equal(fs.statSync(target).mode & 0o777, 0o644);
        await bindelta.patch(oldPath, target, patchPath);
        fs.rmSync(target);
      }
      if (fs.statSync(inShm).dev === fs.statSync(onDisk).dev) t.diagnostic('/dev/shm and the disk are one file system');
      for (let i = 0; i < 40; i++) {
        const target = path.join(inShm, name);
        bindelta.patchSync(oldPath, target, small);
        await bindelta.patch(oldPath, target, small);
        assert.equal(fs.statSync(target).mode & 0o777, 0o644);
        fs.rmSync(target);
      }
    } finally {
      process.umask(umask);
    }
    const read = (await reader.stop()).filter((line) => line.file !== control);
    // Other processes on the machine (other test files, other checkouts
    // with other builds) stage their outputs in /dev/shm too; what nobody
    // could open of theirs is shown, not judged here.
    const ours = read.filter((line) => path.basename(line.file).startsWith('bsdiff_' + name) ||
      [onDisk, inShm].includes(path.dirname(line.file)));
    for (const line of read) {
      if (!ours.includes(line)) t.diagnostic(`readable for nobody, staged by another process: ${JSON.stringify(line)}`);
    }
    assert.deepEqual(ours, [], 'nobody opened staged files');
    assert.deepEqual(leftovers(name, [onDisk, inShm]), []);
  });
