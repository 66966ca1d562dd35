'use strict';
// diff, patch and verify through the synchronous exports, as a caller sees
// them on disk.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const bindelta = require('..');
const { scratchDir, leftovers, random } = require('./helpers');

const hasZstd = spawnSync('zstd', ['--version']).status === 0;

function zstdDecompress(file) {
  const r = spawnSync('zstd', ['-d', '-c', '-q', file]);
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
}
function zstdCompress(buffer, out) {
  const r = spawnSync('zstd', ['-q', '-c'], { input: buffer });
  assert.equal(r.status, 0, String(r.stderr));
  fs.writeFileSync(out, r.stdout);
}

function u64(v) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt.asUintN(64, BigInt(v)));
  return b;
}
function offset(v) {
  const big = BigInt(v);
  return big < 0n ? u64((-big) | (1n << 63n)) : u64(big);
}
function entry(diffLen, extraLen, seek, payload = []) {
  return Buffer.concat([u64(diffLen), u64(extraLen), offset(seek), Buffer.from(payload)]);
}

function roundTrip(dir, oldData, newData, name = 'case') {
  const oldPath = path.join(dir, name + '.old');
  const newPath = path.join(dir, name + '.new');
  const patchPath = path.join(dir, name + '.patch');
  const outPath = path.join(dir, name + '.out');
  fs.writeFileSync(oldPath, oldData);
  fs.writeFileSync(newPath, newData);
  assert.equal(bindelta.diffSync(oldPath, newPath, patchPath), undefined);
  assert.equal(bindelta.patchSync(oldPath, outPath, patchPath), undefined);
  assert.ok(fs.readFileSync(outPath).equals(newData), name + ': rebuilt file differs');
  assert.equal(bindelta.verifyPatchSync(oldPath, newPath, patchPath), true);
  return { oldPath, newPath, patchPath, outPath };
}

function edited(data, seed) {
  const out = Buffer.from(data);
  const r = random(seed, 64);
  for (let i = 0; i < 16; i++) out[(r.readUInt32LE(i * 4) % out.length)] ^= 0x55;
  return Buffer.concat([out.subarray(0, out.length >> 1), Buffer.from('inserted bytes'), out.subarray(out.length >> 1)]);
}

test('round trips through diffSync, patchSync and verifyPatchSync', (t) => {
  const dir = scratchDir(t);
  const text = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(200));
  const big = random(7, 3 * 1024 * 1024);
  const cases = [
    ['both empty', Buffer.alloc(0), Buffer.alloc(0)],
    ['old empty', Buffer.alloc(0), Buffer.from('abc')],
    ['new empty', text, Buffer.alloc(0)],
    ['identical', text, text],
    ['small edit', text, edited(text, 3)],
    ['random few MiB with edits', big, edited(big, 11)],
    ['unrelated', random(1, 5000), random(2, 7000)],
    ['new 65535', random(3, 70000), random(3, 65535)],
    ['new 65536', random(4, 70000), random(4, 65536)],
    ['new 65537', random(5, 70000), random(5, 65537)],
  ];
  for (const [name, oldData, newData] of cases) {
    roundTrip(dir, oldData, newData, name.replace(/ /g, '_'));
  }
});

test('patch files are zstd frames holding the exact stream', { skip: !hasZstd && 'zstd command not found' }, (t) => {
  const dir = scratchDir(t);
  const cases = [
    ['empty new', Buffer.from('abc'), Buffer.alloc(0), Buffer.alloc(0)],
    ['empty old', Buffer.alloc(0), Buffer.from('abc'), entry(0, 3, 0, [0x61, 0x62, 0x63])],
    ['identical', Buffer.from('aaaa'), Buffer.from('aaaa'), entry(4, 0, -1, [0, 0, 0, 0])],
    ['digits and letters swapped', Buffer.from('0123456789abcdefghij'), Buffer.from('abcdefghij0123456789'),
      Buffer.concat([entry(0, 0, 10), entry(10, 0, -20, Array(10).fill(0)), entry(10, 0, -10, Array(10).fill(0))])],
    ['one letter changed', Buffer.from('abcdefghijklmnopqrstuvwxyz'), Buffer.from('abcdefghijklmXopqrstuvwxyz'),
      entry(26, 0, -12, [...Array(13).fill(0), 0xea, ...Array(12).fill(0)])],
    ['extra bytes at the end', Buffer.from('0123456789'), Buffer.from('0123456789ZZZ'),
      entry(10, 3, -1, [...Array(10).fill(0), 0x5a, 0x5a, 0x5a])],
  ];
  for (const [name, oldData, newData, stream] of cases) {
    const { patchPath } = roundTrip(dir, oldData, newData, name.replace(/ /g, '_'));
    const bytes = fs.readFileSync(patchPath);
    assert.deepEqual([...bytes.subarray(0, 4)], [0x28, 0xb5, 0x2f, 0xfd], name);
    assert.ok(zstdDecompress(patchPath).equals(stream), name);
  }
});

test('corrupt and hand-built patches fail with their exact texts', { skip: !hasZstd && 'zstd command not found' }, (t) => {
  const dir = scratchDir(t);
  const oldPath = path.join(dir, 'old');
  fs.writeFileSync(oldPath, Buffer.from([0x41, 0x42, 0x43, 0x44]));
  const newPath = path.join(dir, 'new');
  const patchPath = path.join(dir, 'patch');
  const worked = Buffer.concat([entry(2, 1, -1, [0x00, 0x01, 0x5a]), entry(3, 0, 0, [0x00, 0x00, 0x01])]);
  const streams = [
    ['worked example', worked, null, Buffer.from([0x41, 0x43, 0x5a, 0x42, 0x43, 0x45])],
    ['header cut short', Buffer.concat([worked, Buffer.alloc(10)]), 'unexpected end of file'],
    ['length sum overflows', Buffer.concat([u64(1n << 63n), u64(1n << 63n), u64(0)]), 'invalid data'],
    ['diff run past the old data', entry(5, 0, 0, [0, 0, 0, 0, 0]), 'unexpected end of file'],
    ['seek below 0', entry(1, 0, -2, [0]), 'invalid data'],
    ['seek beyond the end, then an entry', Buffer.concat([entry(0, 0, 9), entry(0, 1, 0, [1])]), 'unexpected end of file'],
    ['empty stream', Buffer.alloc(0), null, Buffer.alloc(0)],
  ];
  fs.writeFileSync(newPath, 'previous content');
  for (const [name, stream, error, output] of streams) {
    zstdCompress(stream, patchPath);
    if (error === null) {
      bindelta.patchSync(oldPath, newPath, patchPath);
      assert.ok(fs.readFileSync(newPath).equals(output), name);
      assert.equal(bindelta.verifyPatchSync(oldPath, newPath, patchPath), true, name);
      fs.writeFileSync(newPath, 'previous content');
    } else {
      assert.throws(() => bindelta.patchSync(oldPath, newPath, patchPath), { code: 'GenericFailure', message: error }, name);
      assert.throws(() => bindelta.verifyPatchSync(oldPath, newPath, patchPath), { message: error }, name);
      assert.equal(fs.readFileSync(newPath, 'utf8'), 'previous content', name);
    }
  }
  const files = [
    ['empty patch file', Buffer.alloc(0), 'incomplete frame'],
    ['not zstd', Buffer.from('this is not a zstd frame at all'), 'Unknown frame descriptor'],
  ];
  zstdCompress(random(9, 100000), patchPath);
  files.push(['truncated zstd', fs.readFileSync(patchPath).subarray(0, 5000), 'incomplete frame']);
  for (const [name, bytes, error] of files) {
    fs.writeFileSync(patchPath, bytes);
    assert.throws(() => bindelta.patchSync(oldPath, newPath, patchPath), { message: error }, name);
    assert.equal(fs.readFileSync(newPath, 'utf8'), 'previous content', name);
  }
  assert.deepEqual(leftovers('new'), []);
});

test('missing inputs are reported in step order with the path as passed', (t) => {
  const dir = scratchDir(t);
  const present = path.join(dir, 'present');
  fs.writeFileSync(present, 'x');
  const missing = path.join(dir, 'missing');
  const out = path.join(dir, 'out');
  const ENOENT = 'No such file or directory (os error 2)';
  const cases = [
    [() => bindelta.diffSync(missing, missing, out), 'Old file not found: ' + missing],
    [() => bindelta.diffSync(present, missing, out), 'New file not found: ' + missing],
    [() => bindelta.diffSync('nul\0path', present, out), 'Old file not found: nul\0path'],
    [() => bindelta.patchSync(missing, out, missing), 'Old file not found: ' + missing],
    [() => bindelta.patchSync(present, out, missing), 'Patch file not found: ' + missing],
    [() => bindelta.verifyPatchSync(missing, missing, missing), ENOENT],
    [() => bindelta.verifyPatchSync(present, missing, present), ENOENT],
    [() => bindelta.verifyPatchSync(present, present, missing), ENOENT],
  ];
  for (const [fn, message] of cases) assert.throws(fn, { code: 'GenericFailure', message });
  assert.equal(fs.existsSync(out), false);
});

test('verifyPatchSync says false for a different new file and throws for a bad patch', (t) => {
  const dir = scratchDir(t);
  const oldData = random(21, 20000);
  const newData = edited(oldData, 22);
  const { oldPath, newPath, patchPath } = roundTrip(dir, oldData, newData);
  const other = path.join(dir, 'other');
  const variants = [
    Buffer.concat([newData.subarray(0, 100), Buffer.from([newData[100] ^ 1]), newData.subarray(101)]),
    Buffer.concat([newData, Buffer.from([0])]),
    newData.subarray(0, newData.length - 1),
  ];
  for (const variant of variants) {
    fs.writeFileSync(other, variant);
    assert.equal(bindelta.verifyPatchSync(oldPath, other, patchPath), false);
  }
  // Against a shorter old file the stream reads past its end.
  fs.writeFileSync(other, oldData.subarray(0, 100));
  assert.throws(() => bindelta.verifyPatchSync(other, newPath, patchPath), { message: 'unexpected end of file' });
  fs.writeFileSync(other, fs.readFileSync(patchPath).subarray(0, 40));
  assert.throws(() => bindelta.verifyPatchSync(oldPath, newPath, other), { code: 'GenericFailure' });
});

test('failures leave an existing target as it was and nothing staged', (t) => {
  const dir = scratchDir(t);
  const { oldPath, newPath, patchPath } = roundTrip(dir, random(31, 9000), random(32, 9000), 'keep');
  const target = path.join(dir, 'target.bin');
  fs.writeFileSync(target, 'earlier');
  const missingDir = path.join(dir, 'no', 'such', 'dir', 'target.bin');
  assert.throws(() => bindelta.diffSync(oldPath, newPath, missingDir), { message: 'No such file or directory (os error 2)' });
  assert.throws(() => bindelta.patchSync(oldPath, missingDir, patchPath), { message: 'No such file or directory (os error 2)' });
  for (const bad of ['', '/', '.', './', dir + '/..']) {
    assert.throws(() => bindelta.diffSync(oldPath, newPath, bad), { message: 'Invalid file path' }, bad);
    assert.throws(() => bindelta.patchSync(oldPath, bad, patchPath), { message: 'Invalid file path' }, bad);
  }
  assert.throws(() => bindelta.diffSync(oldPath, newPath, 'bad\0name'), { message: 'file name contained an unexpected NUL byte' });
  assert.throws(() => bindelta.diffSync(oldPath, newPath, path.join(dir, 'bad\0dir', 'x.bin')),
    { message: 'file name contained an unexpected NUL byte' });
  fs.writeFileSync(path.join(dir, 'garbage'), 'not a patch');
  assert.throws(() => bindelta.patchSync(oldPath, target, path.join(dir, 'garbage')));
  assert.equal(fs.readFileSync(target, 'utf8'), 'earlier');
  assert.deepEqual([...leftovers('target.bin'), ...leftovers('x.bin'), ...leftovers('bad')], []);
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith('bsdiff_')), []);
});

test('outputs may name the inputs', (t) => {
  const dir = scratchDir(t);
  const oldData = random(41, 30000);
  const newData = edited(oldData, 42);
  // patch_path names the old file: the diff reads only its maps.
  let f = roundTrip(dir, oldData, newData, 'a');
  bindelta.diffSync(f.oldPath, f.newPath, f.oldPath);
  const patchBytes = fs.readFileSync(f.oldPath);
  assert.deepEqual([...patchBytes.subarray(0, 4)], [0x28, 0xb5, 0x2f, 0xfd]);
  // new_path names the old file, then the patch file.
  f = roundTrip(dir, oldData, newData, 'b');
  bindelta.patchSync(f.oldPath, f.oldPath, f.patchPath);
  assert.ok(fs.readFileSync(f.oldPath).equals(newData));
  f = roundTrip(dir, oldData, newData, 'c');
  bindelta.patchSync(f.oldPath, f.patchPath, f.patchPath);
  assert.ok(fs.readFileSync(f.patchPath).equals(newData));
});

test('a replaced target gets a fresh file with the umask mode; a symbolic link is replaced, not followed', (t) => {
  const dir = scratchDir(t);
  const f = roundTrip(dir, random(51, 5000), random(52, 5000), 'm');
  const target = path.join(dir, 'target');
  fs.writeFileSync(target, 'x');
  fs.chmodSync(target, 0o600);
  bindelta.patchSync(f.oldPath, target, f.patchPath);
  const umask = process.umask();
  assert.equal(fs.statSync(target).mode & 0o777, 0o666 & ~umask);
  const pointee = path.join(dir, 'pointee');
  fs.writeFileSync(pointee, 'unchanged');
  const link = path.join(dir, 'link');
  fs.symlinkSync(pointee, link);
  bindelta.diffSync(f.oldPath, f.newPath, link);
  assert.equal(fs.lstatSync(link).isSymbolicLink(), false);
  assert.equal(fs.readFileSync(pointee, 'utf8'), 'unchanged');
});

test('a real pair of files nobody here wrote', async (t) => {
  const { fetchPair } = require('./fixtures/real-pair');
  const pair = fetchPair();
  if (pair.skip) {
    t.skip(pair.skip);
    return;
  }
  const dir = scratchDir(t);
  const f = roundTrip(dir, fs.readFileSync(pair.oldPath), fs.readFileSync(pair.newPath), 'real');
  const sha = crypto.createHash('sha256').update(fs.readFileSync(f.outPath)).digest('hex');
  assert.equal(sha, pair.newSha256);
  assert.ok(fs.statSync(f.patchPath).size < fs.statSync(f.newPath).size / 2, 'patch should be much smaller than the file');
});
