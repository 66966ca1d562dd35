'use strict';
// The memory limit of the control group a process runs in, as the kernel
// enforces it: a child process is placed in a scratch group of its own (as
// root, under the group this process is in) and diffs without any option.
// Version 2 sets memory.max, version 1 memory.limit_in_bytes; where neither
// can be made here the tests skip.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const bindelta = require('..');
const { fixture, scratchDir, random } = require('./helpers');

const MiB = 1024 ** 2;
const GiB = 1024 ** 3;
const root = path.resolve(__dirname, '..');

// The groups this process is in, as /proc/self/cgroup lists them.
function ownGroups() {
  const groups = {};
  for (const line of fs.readFileSync('/proc/self/cgroup', 'utf8').split('\n')) {
    const m = /^(\d+):([^:]*):(.*)$/.exec(line);
    if (!m) continue;
    if (m[1] === '0' && m[2] === '') groups.unified = m[3];
    if (m[2].split(',').includes('memory')) groups.memory = m[3];
  }
  return groups;
}

// Makes a scratch group with a memory limit of `bytes`; returns its folder
// and the name of the limit's file, or the reason it cannot be made.
function makeGroup(bytes) {
  if (process.getuid() !== 0) return { why: 'not root' };
  const groups = ownGroups();
  const name = `bindelta-test-${process.pid}-${Math.random().toString(36).slice(2)}`;
  const tries = [];
  if (groups.unified !== undefined) {
    for (const mount of ['/sys/fs/cgroup', '/sys/fs/cgroup/unified']) {
      tries.push({ dir: path.join(mount, groups.unified, name), file: 'memory.max' });
    }
  }
  if (groups.memory !== undefined) {
    tries.push({ dir: path.join('/sys/fs/cgroup/memory', groups.memory, name), file: 'memory.limit_in_bytes' });
  }
  for (const { dir, file } of tries) {
    try {
      fs.mkdirSync(dir);
    } catch {
      continue;
    }
    // A folder the kernel made a group of holds cgroup.procs and the limit's
    // file at once; one that does not (a plain file system, a group without
    // the memory controller) is removed and the next place tried.
    try {
      if (fs.existsSync(path.join(dir, 'cgroup.procs')) && fs.existsSync(path.join(dir, file))) {
        fs.writeFileSync(path.join(dir, file), String(bytes));
        return { dir, file };
      }
    } catch {
      // fall through to remove it
    }
    fs.rmdirSync(dir);
  }
  return { why: 'no control group with a memory limit can be made here' };
}

const probe = makeGroup(GiB);
if (probe.dir) fs.rmdirSync(probe.dir);
const skip = probe.why ?? false;

// Runs `node FIXTURE ARGS...` inside a scratch group limited to `bytes`.
function runInGroup(t, bytes, fixtureName, args) {
  const group = makeGroup(bytes);
  assert.ok(group.dir, group.why);
  // The group can be removed only once it is empty: after the child ends.
  t.after(() => fs.rmdirSync(group.dir));
  const r = spawnSync('sh', ['-c', 'echo $$ > "$0/cgroup.procs" && exec "$@"', group.dir,
    process.execPath, fixture(fixtureName), root, ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return { file: group.file, result: JSON.parse(r.stdout) };
}

test('a diff whose index passes its control group\'s limit takes the bounded search and rebuilds exactly', { skip }, (t) => {
  // 128 MiB of old data needs about 700 MiB with the full index, about
  // 150 MiB with the bounded search; the group allows 384 MiB.
  const dir = scratchDir(t);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const patchPath = path.join(dir, 'out.patch');
  const data = random(7, 2 * MiB);
  const fd = fs.openSync(oldPath, 'w');
  fs.ftruncateSync(fd, 128 * MiB);
  fs.writeSync(fd, data, 0, data.length, 100 * MiB + 5);
  fs.closeSync(fd);
  const changed = Buffer.from(data);
  for (let i = 500; i < changed.length; i += 100000) changed[i] ^= 0x33;
  fs.writeFileSync(newPath, changed);

  const { result } = runInGroup(t, 384 * MiB, 'diff-phases.js', [oldPath, newPath, patchPath]);
  assert.deepEqual(result, { phases: ['blocks', 'match', 'write'] });
  const outPath = path.join(dir, 'out');
  bindelta.patchSync(oldPath, outPath, patchPath);
  assert.ok(fs.readFileSync(outPath).equals(changed));
  assert.ok(fs.statSync(patchPath).size < 64 * 1024, `${fs.statSync(patchPath).size} bytes`);
});

test('a diff that not even the bounded search fits in its control group fails at once, naming the group\'s limit', { skip }, (t) => {
  // 4 TiB of old data needs over 1 GiB even with the largest blocks; the
  // group allows 256 MiB. Nothing is read: the old file is a hole.
  const dir = scratchDir(t);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const patchPath = path.join(dir, 'out.patch');
  const fd = fs.openSync(oldPath, 'w');
  fs.ftruncateSync(fd, 4 * 1024 * GiB);
  fs.closeSync(fd);
  fs.writeFileSync(newPath, 'new');

  const { file, result } = runInGroup(t, 256 * MiB, 'diff-error.js', [oldPath, newPath, patchPath]);
  assert.equal(result.kind, 'out-of-memory');
  assert.equal(result.path, oldPath);
  const m = /^not enough memory to diff .*: about (\d+) bytes needed, (\d+) allowed \((.*)\)$/.exec(result.message);
  assert.ok(m, result.message);
  assert.equal(m[3], file);
  assert.equal(Number(m[2]), 256 * MiB);
  assert.ok(Number(m[1]) > GiB, result.message);
  assert.equal(fs.existsSync(patchPath), false);
});
