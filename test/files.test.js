'use strict';
// The file queries and the size inspections: they read metadata only.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const bindelta = require('..');
const { fixtureCopy, scratchDir } = require('./helpers');

const ENOENT = 'No such file or directory (os error 2)';
const NUL_TEXT = 'file name contained an unexpected NUL byte';

function fixture(t) {
  const dir = scratchDir(t);
  const file = path.join(dir, 'file.bin');
  fs.writeFileSync(file, Buffer.alloc(100, 7));
  const empty = path.join(dir, 'empty.bin');
  fs.writeFileSync(empty, '');
  const link = path.join(dir, 'link');
  fs.symlinkSync(file, link);
  const dangling = path.join(dir, 'dangling');
  fs.symlinkSync(path.join(dir, 'gone'), dangling);
  return { dir, file, empty, link, dangling };
}

test('checkFileAccessSync', (t) => {
  const f = fixture(t);
  assert.equal(bindelta.checkFileAccessSync(f.file), undefined);
  assert.equal(bindelta.checkFileAccessSync(f.link), undefined);
  const cases = [
    [path.join(f.dir, 'missing'), 'File not found: ' + path.join(f.dir, 'missing')],
    [f.dangling, 'File not found: ' + f.dangling],
    ['', 'File not found: '],
    [f.dir, 'Path is not a file: ' + f.dir],
    ['/dev/null', 'Path is not a file: /dev/null'],
    [f.file + '\0x', 'File not found: ' + f.file + '\0x'],
  ];
  for (const [p, message] of cases) {
    assert.throws(() => bindelta.checkFileAccessSync(p), { code: 'GenericFailure', message, name: 'Error' });
  }
});

test('getFileSizeSync', (t) => {
  const f = fixture(t);
  assert.equal(bindelta.getFileSizeSync(f.file), 100);
  assert.equal(bindelta.getFileSizeSync(f.empty), 0);
  assert.equal(bindelta.getFileSizeSync(f.link), 100);
  assert.equal(bindelta.getFileSizeSync(f.dir), fs.statSync(f.dir).size);
  assert.throws(() => bindelta.getFileSizeSync(path.join(f.dir, 'missing')), { code: 'GenericFailure', message: ENOENT });
  assert.throws(() => bindelta.getFileSizeSync(f.dangling), { message: ENOENT });
  assert.throws(() => bindelta.getFileSizeSync('a\0b'), { code: 'GenericFailure', message: NUL_TEXT });
});

test('getPatchInfoSync reports the size of any file', (t) => {
  const f = fixture(t);
  assert.deepEqual(bindelta.getPatchInfoSync(f.file), { size: 100, compressed: true });
  assert.deepEqual(Object.keys(bindelta.getPatchInfoSync(f.empty)), ['size', 'compressed']);
  assert.deepEqual(bindelta.getPatchInfoSync(f.empty), { size: 0, compressed: true });
  assert.deepEqual(bindelta.getPatchInfoSync(f.dir), { size: fs.statSync(f.dir).size, compressed: true });
  assert.throws(() => bindelta.getPatchInfoSync(f.dangling), { code: 'GenericFailure', message: ENOENT });
});

test('getCompressionRatioSync', (t) => {
  const dir = scratchDir(t);
  const sized = (name, n) => { const p = path.join(dir, name); fs.writeFileSync(p, Buffer.alloc(n)); return p; };
  const cases = [
    // old, new, patch, ratio
    [0, 0, 30, 0],
    [0, 100, 40, 40],
    [0, 10, 30, 300],
    [100, 100, 50, 25],
  ];
  for (const [o, n, p, ratio] of cases) {
    const result = bindelta.getCompressionRatioSync(sized('o', o), sized('n', n), sized('p', p));
    assert.deepEqual(Object.keys(result), ['oldSize', 'newSize', 'patchSize', 'ratio']);
    assert.deepEqual(result, { oldSize: o, newSize: n, patchSize: p, ratio });
  }
  const old = sized('o', 1);
  // Only the first failing path is reported, and the text names no path.
  assert.throws(() => bindelta.getCompressionRatioSync(old, path.join(dir, 'x'), 'a\0b'),
    { code: 'GenericFailure', message: ENOENT });
  assert.throws(() => bindelta.getCompressionRatioSync(old, old, 'a\0b'), { message: NUL_TEXT });
});

// Root reads everything; the permission case runs as an unprivileged user.
test('a file without read permission gives the EACCES text', (t) => {
  if (process.getuid() !== 0) {
    const dir = scratchDir(t);
    const file = path.join(dir, 'secret');
    fs.writeFileSync(file, 'x');
    fs.chmodSync(file, 0o000);
    assert.throws(() => bindelta.checkFileAccessSync(file), { message: 'Permission denied (os error 13)' });
    assert.equal(bindelta.getFileSizeSync(file), 1);
    return;
  }
  const probe = spawnSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', 'true']);
  if (probe.error || probe.status !== 0) {
    t.skip('no unprivileged user can be had (setpriv --reuid=nobody failed)');
    return;
  }
  const node = spawnSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', '']);
  if (node.error || node.status !== 0) {
    t.skip(`nobody cannot run ${process.execPath}`);
    return;
  }
  const dir = fs.mkdtempSync('/tmp/bindelta-perm-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.chmodSync(dir, 0o755);
  const file = path.join(dir, 'secret');
  fs.writeFileSync(file, 'abc');
  fs.chmodSync(file, 0o000);
  // The checkout may lie where nobody cannot go: the child runs a copy of its
  // program and loads a copy of the native module from the directory it can
  // read.
  const addon = path.join(dir, 'bindelta.node');
  fs.copyFileSync(require('node-gyp-build').path(path.join(__dirname, '..')), addon);
  fs.chmodSync(addon, 0o644);
  const child = spawnSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups',
    process.execPath, fixtureCopy('access-as-nobody.js', dir), addon, file], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), {
    message: 'GenericFailure: Permission denied (os error 13)',
    size: 3,
  });
});
