'use strict';
// Shared helpers for the JavaScript tests and their child programs (test/fixtures/):
// scratch directories that remove themselves, a look at the temporary
// directories the module writes into, the one pseudo-random generator, the
// builders of patch frames by hand, probes for what the machine allows, and
// the command line's scratch pair, runner and result tables.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function scratchDir(t, prefix = 'bindelta-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The directories where output is staged before it is moved into place.
function tempDirs() {
  const dirs = [];
  if (fs.existsSync('/dev/shm')) dirs.push('/dev/shm');
  dirs.push(process.env.TMPDIR || '/tmp');
  return dirs;
}

// Names of staged outputs for `fileName` in `dirs` (and any extra dirs).
function leftovers(fileName, extraDirs = []) {
  const found = [];
  for (const dir of [...tempDirs(), ...extraDirs]) {
    for (const name of fs.readdirSync(dir)) {
      if (name.startsWith('bsdiff_' + fileName)) found.push(path.join(dir, name));
    }
  }
  return found;
}

// Deterministic pseudo-random bytes (xorshift32): the same seed gives the same
// bytes in every test and on every machine.
function random(seed, size) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// A control record of the patch stream: diff length, extra length, seek
// (sign and magnitude).
function entry(diffLen, extraLen, seek) {
  const u64 = (v) => {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt.asUintN(64, BigInt(v)));
    return b;
  };
  const s = BigInt(seek);
  return Buffer.concat([u64(diffLen), u64(extraLen), s < 0n ? u64((-s) | (1n << 63n)) : u64(s)]);
}

// A zstd frame made by hand, for patches whose stream is mostly zeros: each
// part is a Buffer, stored as raw blocks, or a number of zero bytes, stored
// as run-length blocks of 128 KiB (a few bytes each). A 1 GiB output costs
// a patch of some 40 KiB and no compressor; `zeroRunFrame([content])` is a
// frame of raw blocks only.
function zeroRunFrame(parts) {
  const BLOCK = 128 * 1024;
  const out = [Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38])];  // magic, no size, 128 KiB window
  const blocks = [];
  for (const part of parts) {
    if (typeof part === 'number') {
      for (let left = part; left > 0; left -= BLOCK) blocks.push({ type: 1, size: Math.min(BLOCK, left) });
    } else {
      for (let at = 0; at < part.length; at += BLOCK) blocks.push({ type: 0, data: part.subarray(at, at + BLOCK) });
    }
  }
  if (blocks.length === 0) blocks.push({ type: 0, data: Buffer.alloc(0) });
  blocks.forEach((block, i) => {
    const size = block.type === 0 ? block.data.length : block.size;
    const header = (size << 3) | (block.type << 1) | (i === blocks.length - 1 ? 1 : 0);
    out.push(Buffer.from([header & 0xff, (header >> 8) & 0xff, (header >> 16) & 0xff]));
    out.push(block.type === 0 ? block.data : Buffer.from([0]));
  });
  return Buffer.concat(out);
}

// The user the race tests run their other party as.
const NOBODY = 65534;
const isRoot = process.platform === 'linux' && typeof process.getuid === 'function' && process.getuid() === 0;

// Why a test that mounts a tmpfs on /dev/shm in a private mount namespace of
// its own cannot run here; false when it can.
function whyNoNamespace() {
  if (process.platform !== 'linux') return 'needs Linux';
  if (!isRoot) return 'needs root to mount file systems';
  if (!fs.existsSync('/dev/shm')) return 'needs /dev/shm';
  const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'mount', '-t', 'tmpfs', 'tmpfs', '/dev/shm']);
  if (probe.error) return 'needs unshare (util-linux)';
  if (probe.status !== 0) return 'cannot mount in a private mount namespace here';
  return false;
}

// Why a test cannot run a process as user nobody here; false when it can.
function whyNoNobody() {
  if (process.platform !== 'linux') return 'needs Linux';
  if (!isRoot) return 'needs root to run a process as nobody';
  const probe = spawnSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', process.execPath, '-e', '0']);
  if (probe.error) return 'needs setpriv (util-linux)';
  const user = spawnSync('id', ['-un', String(NOBODY)], { encoding: 'utf8' });
  if (user.status !== 0 || user.stdout.trim() !== 'nobody') return 'needs the user nobody (uid 65534)';
  if (probe.status !== 0) return `user nobody cannot run ${process.execPath}`;
  return false;
}

// The child programs the tests start, one file each.
const FIXTURES = path.join(__dirname, 'fixtures');
const fixture = (name) => path.join(FIXTURES, name);

// A copy of the child program `name`, readable by every user, for a child run
// as another user (who may not reach the checkout) or from another directory
// (where `require('bindelta')` finds the package installed there). Made in
// `dir`, or else in a directory of its own that goes when the process ends.
function fixtureCopy(name, dir) {
  if (dir === undefined) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-fixture-'));
    const made = dir;
    process.once('exit', () => fs.rmSync(made, { recursive: true, force: true }));
    fs.chmodSync(dir, 0o755);
  }
  const copy = path.join(dir, name);
  fs.copyFileSync(fixture(name), copy);
  fs.chmodSync(copy, 0o644);
  return copy;
}

// Throws unless this process runs in a mount namespace other than its
// parent's. The fixtures that mount over /dev or /dev/shm call it first, so
// that one started by hand, without `unshare -m --propagation private`,
// never covers the machine's own /dev/shm.
function assertOwnMountNamespace() {
  const own = fs.readlinkSync('/proc/self/ns/mnt');
  const parent = fs.readlinkSync(`/proc/${process.ppid}/ns/mnt`);
  if (own === parent) {
    throw new Error('this fixture mounts file systems: start it with unshare -m --propagation private');
  }
}

// The command-line tests (test/cli-*.test.js) run the bindelta command
// itself (shebang and mode bit included) in a scratch directory of their own,
// which holds an old file and a new one made from it: a few changed bytes, an
// inserted block and a cut. `cliScratch` makes that directory and gives it
// with a runner of the command in it; the caller removes the directory.
const BINDELTA = path.join(__dirname, '..', 'bin', 'bindelta.js');
const CLI_FILES = { oldFile: 'old.bin', newFile: 'new.bin', patchFile: 'old-new.patch' };

function cliScratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-cli-'));
  const oldData = random(7, 200 * 1024);
  const changed = Buffer.from(oldData);
  for (let i = 1000; i < changed.length; i += 9973) changed[i] ^= 0x5a;
  const newData = Buffer.concat([
    changed.subarray(0, 50_000), random(99, 3000), changed.subarray(60_000)]);
  fs.writeFileSync(path.join(dir, CLI_FILES.oldFile), oldData);
  fs.writeFileSync(path.join(dir, CLI_FILES.newFile), newData);
  const cli = (args, options = {}) => {
    const result = spawnSync(BINDELTA, args, { cwd: dir, encoding: 'utf8', ...options });
    if (result.error) throw result.error;
    return result;
  };
  return { dir, cli };
}

// The test file's hooks around cliScratch: `use` gets { dir, cli } before
// the first test (with `withPatch`, once the pair's patch is made, which
// some tests read), and the directory goes after the last.
function cliScratchHooks(use, { withPatch = false } = {}) {
  const { before, after } = require('node:test');
  let dir;
  before(() => {
    const made = cliScratch();
    dir = made.dir;
    if (withPatch) {
      const diff = made.cli(['diff', CLI_FILES.oldFile, CLI_FILES.newFile, CLI_FILES.patchFile]);
      assert.equal(diff.status, 0, diff.stderr);
    }
    use(made);
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
}

// Parses the "label  value" lines the command prints for people and scripts.
function parseTable(text) {
  const rows = {};
  for (const line of text.trimEnd().split('\n')) {
    const match = /^(\S+(?: \S+)*)\s{2,}(\S.*)$/.exec(line);
    assert.ok(match, `not a table line: ${JSON.stringify(line)}`);
    rows[match[1]] = match[2];
  }
  return rows;
}

// The ratio the command reports: the patch against old and new together, in percent.
function expectedRatio(oldPath, newPath, patchPath) {
  const sum = fs.statSync(oldPath).size + fs.statSync(newPath).size;
  return sum === 0 ? 0 : (fs.statSync(patchPath).size / sum) * 100;
}

module.exports = {
  assertOwnMountNamespace, fixture, fixtureCopy, scratchDir, tempDirs, leftovers, random, entry, zeroRunFrame, NOBODY, isRoot, whyNoNamespace, whyNoNobody,
  BINDELTA, CLI_FILES, cliScratch, cliScratchHooks, parseTable, expectedRatio,
};
