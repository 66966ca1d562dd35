'use strict';
// diff and patch against real file-system faults. An output bound for
// another file system than /dev/shm's is staged beside its target, so a
// /dev/shm that cannot take it (read-only, or too small for a write or the
// final flush) does not matter and the operation succeeds. When the rename
// fails, or a step of the copy that moves an output across file systems
// (after the target's file system refused it or filled up), the operation
// reports the system's exact text and the target keeps its content and its
// inode. Either way nothing staged is left behind.
//
// The faults need mounts (a read-only or tiny tmpfs over /dev/shm or over
// the target's directory), so each case runs in a child process of its own,
// as root, in a private mount namespace; two cases also run the operation as
// the unprivileged user nobody. Without root or mount namespaces the cases
// are skipped.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { scratchDir } = require('./helpers');

const CHILD = path.join(__dirname, 'fixtures', 'fault-child.js');

function whyNot() {
  if (process.platform !== 'linux') return 'needs Linux';
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'needs root to mount file systems';
  if (!fs.existsSync('/dev/shm')) return 'needs /dev/shm';
  const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'mount', '-t', 'tmpfs', 'tmpfs', '/dev/shm']);
  if (probe.error || probe.status !== 0) return 'cannot mount in a private mount namespace here';
  return false;
}
const skip = whyNot();

const NO_SPACE = 'No space left on device (os error 28)';
const READ_ONLY = 'Read-only file system (os error 30)';
const NO_ACCESS = 'Permission denied (os error 13)';
const NOT_PERMITTED = 'Operation not permitted (os error 1)';

// What fails, and the text, errno, system call and kind both operations
// report for it (the error's `path` is the target's).
const FAULTS = [
  { fault: 'create', what: 'the temporary file cannot be created (/dev/shm read-only): staged beside the target', error: null },
  { fault: 'write', what: 'a write of the output fails (64 KiB /dev/shm, 300 KiB output): staged beside the target', error: null },
  { fault: 'flush', what: 'the final flush fails (4 KiB /dev/shm, 20 KiB output): staged beside the target', error: null },
  { fault: 'rename', what: 'the rename fails (target directory not writable for nobody)', error: [NO_ACCESS, -13, 'rename', 'system'] },
  { fault: 'copy-create', what: 'the cross-device copy cannot be created (target file system read-only: staged on /dev/shm, then copied)', error: [READ_ONLY, -30, 'open', 'system'] },
  { fault: 'copy-write', what: 'the cross-device copy runs out of room (64 KiB target file system: moved to /dev/shm when full, then copied)', error: [NO_SPACE, -28, 'write', 'no-space'] },
  { fault: 'copy-rename', what: 'the staged file cannot replace the target (sticky directory on another file system, nobody)', error: [NOT_PERMITTED, -1, 'rename', 'system'] },
  { fault: 'full', what: 'no room anywhere (64 KiB /dev/shm, 64 KiB target file system)', error: [NO_SPACE, -28, 'write', 'no-space'] },
];

for (const op of ['diff', 'patch']) {
  for (const { fault, what, error } of FAULTS) {
    test(`${op}: ${what}`, { skip }, (t) => {
      const work = scratchDir(t, 'bindelta-fault-');
      const r = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath, CHILD,
        JSON.stringify({ op, fault, work })], { encoding: 'utf8', timeout: 30000 });
      assert.equal(r.status, 0, r.stderr);
      const report = JSON.parse(r.stdout);
      assert.equal(report.failed, undefined, report.failed);
      if (report.skip) {
        t.skip(report.skip);
        return;
      }
      for (const form of ['sync', 'async']) {
        const expected = error === null ? null
          : { code: 'GenericFailure', message: error[0], path: report.target, errno: error[1], syscall: error[2], kind: error[3] };
        assert.deepEqual(report.outcome[form], expected, form);
      }
      if (error === null) {
        assert.equal(report.holdsOutput, true, 'the target does not hold the output');
      } else {
        assert.deepEqual(report.after, report.before, 'the target changed');
        assert.equal(report.after.content, 'previous content\n');
      }
      assert.deepEqual(report.staged, [], 'staged output left behind');
      assert.deepEqual(report.shmEntries, [], 'something left in /dev/shm');
      // Nothing of the namespace's mounts shows outside it.
      assert.deepEqual(fs.readdirSync(work), []);
    });
  }
}
