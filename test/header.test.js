'use strict';
// The header a first-format patch carries with `header: true`: its bytes,
// readers that know nothing of it, a wrong old file refused before anything
// is written (both formats, every form of call), and damage in the header.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const bindelta = require('..');
const { scratchDir, leftovers, random } = require('./helpers');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest();
// A file's digest as the header holds it: the SHA-256 of its 256 KiB
// leaves' digests and its length.
function treeDigest(bytes) {
  const root = crypto.createHash('sha256');
  for (let at = 0; at < bytes.length; at += 262144) root.update(sha256(bytes.subarray(at, at + 262144)));
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(bytes.length));
  return root.update(length).digest();
}

function uvarint(value) {
  const out = [];
  let v = BigInt(value);
  while (v >= 0x80n) { out.push(Number(v & 0x7fn) | 0x80); v >>= 7n; }
  out.push(Number(v));
  return Buffer.from(out);
}

// The header frame as the format describes it, built here on its own
// ("BDH1": the plain SHA-256 digests of patches made before the tree).
function headerFrame(oldSize, newSize, oldHash, newHash, tag = 'BDH2') {
  const fields = Buffer.concat([Buffer.from(tag), uvarint(oldSize), uvarint(newSize), oldHash, newHash]);
  const payload = Buffer.concat([fields, sha256(fields).subarray(0, 8)]);
  const head = Buffer.alloc(8);
  head.writeUInt32LE(0x184d2a5d, 0);
  head.writeUInt32LE(payload.length, 4);
  return Buffer.concat([head, payload]);
}

function setUp(t) {
  const dir = scratchDir(t);
  const old = random(11, 200000);
  const newer = Buffer.concat([old.subarray(70000), random(12, 3000), old.subarray(0, 60000)]);
  const at = (name) => path.join(dir, name);
  fs.writeFileSync(at('old'), old);
  fs.writeFileSync(at('new'), newer);
  return { dir, at, old, newer };
}

const hasZstd = spawnSync('zstd', ['--version']).status === 0;

test('header: true puts the sizes and digests ahead of the very stream made without it', async (t) => {
  const { at, old, newer } = setUp(t);
  for (const extra of [{}, { level: 19, checksum: true }]) {
    await bindelta.diff(at('old'), at('new'), at('plain.patch'), extra);
    await bindelta.diff(at('old'), at('new'), at('head.patch'), { ...extra, header: true });
    const plain = fs.readFileSync(at('plain.patch'));
    const withHeader = fs.readFileSync(at('head.patch'));
    const frame = headerFrame(old.length, newer.length, treeDigest(old), treeDigest(newer));
    assert.ok(withHeader.equals(Buffer.concat([frame, plain])));
    // The Buffer calls write the same bytes.
    assert.ok(bindelta.diffBuffersSync(old, newer, { ...extra, header: true }).equals(withHeader));
    assert.ok((await bindelta.diffBuffers(old, newer, { ...extra, header: true })).equals(withHeader));
    bindelta.patchSync(at('old'), at('out'), at('head.patch'));
    assert.ok(fs.readFileSync(at('out')).equals(newer));
    assert.equal(bindelta.verifyPatchSync(at('old'), at('new'), at('head.patch')), true);
    assert.equal(await bindelta.verifyPatch(at('old'), at('old'), at('head.patch')), false);
    assert.ok(bindelta.patchBuffersSync(old, withHeader).equals(newer));
  }
  // The second format has a header of its own; the option changes nothing.
  await bindelta.diff(at('old'), at('new'), at('f2.patch'), { format: 2 });
  await bindelta.diff(at('old'), at('new'), at('f2h.patch'), { format: 2, header: true });
  assert.ok(fs.readFileSync(at('f2.patch')).equals(fs.readFileSync(at('f2h.patch'))));
  assert.throws(() => bindelta.diff(at('old'), at('new'), at('x.patch'), { header: 1 }),
    { code: 'ERR_INVALID_ARG_TYPE', message: 'The "options.header" property must be of type boolean. Received type number (1)' });
});

test('readers that know nothing of the header skip it', { skip: !hasZstd && 'no zstd here' }, async (t) => {
  const { at, old, newer } = setUp(t);
  await bindelta.diff(at('old'), at('new'), at('plain.patch'));
  await bindelta.diff(at('old'), at('new'), at('head.patch'), { header: true });
  const decode = (file) => {
    const run = spawnSync('zstd', ['-d', '-c', file], { maxBuffer: 1 << 26 });
    assert.equal(run.status, 0, String(run.stderr));
    return run.stdout;
  };
  assert.ok(decode(at('head.patch')).equals(decode(at('plain.patch'))));
  // This reader's stream path without the header: a patch whose frame
  // carries another tag is a plain first-format patch to it, and the
  // decoder steps over the frame.
  const blind = fs.readFileSync(at('head.patch'));
  blind.write('XXXX', 8, 'latin1');
  fs.writeFileSync(at('blind.patch'), blind);
  bindelta.patchSync(at('old'), at('out'), at('blind.patch'));
  assert.ok(fs.readFileSync(at('out')).equals(newer));
  assert.ok(bindelta.patchBuffersSync(old, blind).equals(newer));
});

test('a wrong old file is refused before anything is written, for both formats and every call', async (t) => {
  const { at, old } = setUp(t);
  await bindelta.diff(at('old'), at('new'), at('f1.patch'), { header: true });
  await bindelta.diff(at('old'), at('new'), at('f2.patch'), { format: 2 });
  const edited = Buffer.from(old);
  edited[1563] ^= 1;
  fs.writeFileSync(at('edited'), edited);
  fs.writeFileSync(at('shorter'), old.subarray(1));
  const wrong = (err, oldPath) => {
    assert.equal(err.message, 'the old file is not the one the patch was made from (its size or digest differs)');
    assert.equal(err.kind, 'wrong-old-file');
    assert.equal(err.corrupt, undefined);
    assert.equal(err.path, oldPath);
    return true;
  };
  for (const patchName of ['f1.patch', 'f2.patch']) {
    const patch = fs.readFileSync(at(patchName));
    for (const oldName of ['edited', 'shorter']) {
      const oldPath = at(oldName);
      const bytes = fs.readFileSync(oldPath);
      fs.writeFileSync(at('kept'), 'kept');
      assert.throws(() => bindelta.patchSync(oldPath, at('kept'), at(patchName)), (e) => wrong(e, oldPath));
      await assert.rejects(bindelta.patch(oldPath, at('kept'), at(patchName)), (e) => wrong(e, oldPath));
      await assert.rejects(bindelta.patch(oldPath, at('fresh'), at(patchName), { onProgress() {} }),
        (e) => wrong(e, oldPath));
      assert.throws(() => bindelta.verifyPatchSync(oldPath, at('new'), at(patchName)), (e) => wrong(e, oldPath));
      await assert.rejects(bindelta.verifyPatch(oldPath, at('new'), at(patchName)), (e) => wrong(e, oldPath));
      assert.throws(() => bindelta.patchBuffersSync(bytes, patch), (e) => wrong(e, undefined));
      await assert.rejects(bindelta.patchBuffers(bytes, patch), (e) => wrong(e, undefined));
      assert.equal(fs.readFileSync(at('kept'), 'latin1'), 'kept');
      assert.equal(fs.existsSync(at('fresh')), false);
      assert.deepEqual(leftovers('kept'), []);
      assert.deepEqual(leftovers('fresh'), []);
    }
  }
});

test('damage in the header fails as a damaged patch, target kept', async (t) => {
  const { at, old, newer } = setUp(t);
  await bindelta.diff(at('old'), at('new'), at('plain.patch'));
  const plain = fs.readFileSync(at('plain.patch'));
  const good = headerFrame(old.length, newer.length, treeDigest(old), treeDigest(newer));
  const flipped = (offset) => {
    const frame = Buffer.from(good);
    frame[offset] ^= 0x04;
    return Buffer.concat([frame, plain]);
  };
  const otherNew = Buffer.from(newer);
  otherNew[5] ^= 1;
  const cases = {
    'length': flipped(4),
    'old size': flipped(12),
    'new hash': flipped(good.length - 9 - 20),
    'check': flipped(good.length - 1),
    'cut short': good.subarray(0, 40),
    // Well formed, with its check, naming another new file: found once the
    // new data is rebuilt.
    'another new file': Buffer.concat([headerFrame(old.length, newer.length, treeDigest(old), treeDigest(otherNew)), plain]),
    'another new size': Buffer.concat([headerFrame(old.length, newer.length + 1, treeDigest(old), treeDigest(newer)), plain]),
    // A header of plain digests read as such: the tree's are another file's.
    'plain tag, tree digests of the new file': Buffer.concat([
      headerFrame(old.length, newer.length, sha256(old), treeDigest(newer), 'BDH1'), plain]),
  };
  for (const [name, patch] of Object.entries(cases)) {
    fs.writeFileSync(at('damaged.patch'), patch);
    fs.writeFileSync(at('kept'), 'kept');
    const damaged = (err) => err.message === 'invalid data' && err.corrupt === true;
    assert.throws(() => bindelta.patchSync(at('old'), at('kept'), at('damaged.patch')), damaged, name);
    await assert.rejects(bindelta.patch(at('old'), at('kept'), at('damaged.patch')), damaged, name);
    assert.throws(() => bindelta.verifyPatchSync(at('old'), at('new'), at('damaged.patch')), damaged, name);
    assert.throws(() => bindelta.patchBuffersSync(old, patch), damaged, name);
    assert.equal(fs.readFileSync(at('kept'), 'latin1'), 'kept', name);
  }
  assert.deepEqual(leftovers('kept'), []);
});

test('the command line: --header, and what info shows of a header', async (t) => {
  const { at, old, newer } = setUp(t);
  const bin = path.join(__dirname, '..', 'bin', 'bindelta.js');
  const cli = (...args) => spawnSync(process.execPath, [bin, ...args], { encoding: 'utf8' });
  assert.equal(cli('diff', '-q', '--header', at('old'), at('new'), at('head.patch')).status, 0);
  assert.ok(fs.readFileSync(at('head.patch'))
    .equals(bindelta.diffBuffersSync(old, newer, { header: true })));
  const header = {
    oldSize: old.length, newSize: newer.length, digest: 'sha256-tree',
    oldDigest: treeDigest(old).toString('hex'), newDigest: treeDigest(newer).toString('hex'),
  };
  const size = fs.statSync(at('head.patch')).size;
  assert.deepEqual(JSON.parse(cli('info', '--json', at('head.patch')).stdout),
    { size, compressed: true, header: { format: 1, ...header } });
  const text = cli('info', at('head.patch')).stdout;
  assert.match(text, new RegExp(`^format +1$`, 'm'));
  assert.match(text, new RegExp(`^old size +${old.length}$`, 'm'));
  assert.match(text, new RegExp(`^new digest +${header.newDigest}$`, 'm'));
  // digest prints what the header holds of a file.
  assert.deepEqual(JSON.parse(cli('digest', '--json', at('old')).stdout), { size: old.length, digest: header.oldDigest });
  assert.match(cli('digest', at('new')).stdout, new RegExp(`^digest +${header.newDigest}$`, 'm'));
  const missing = cli('digest', at('missing'));
  assert.equal(missing.status, 3);
  assert.match(missing.stderr, /no such file or directory/);
  const directory = cli('digest', path.dirname(at('old')));
  assert.equal(directory.status, 3);
  assert.match(directory.stderr, /Path is not a file: /);
  // A header of plain SHA-256 digests, as patches made before the tree
  // carry: read, shown and checked as such.
  const plainTagged = Buffer.concat([headerFrame(old.length, newer.length, sha256(old), sha256(newer), 'BDH1'),
    fs.readFileSync(at('head.patch')).subarray(headerFrame(old.length, newer.length, sha256(old), sha256(newer)).length)]);
  fs.writeFileSync(at('plain-tag.patch'), plainTagged);
  assert.deepEqual(JSON.parse(cli('info', '--json', at('plain-tag.patch')).stdout).header, {
    format: 1, oldSize: old.length, newSize: newer.length, digest: 'sha256',
    oldDigest: sha256(old).toString('hex'), newDigest: sha256(newer).toString('hex'),
  });
  bindelta.patchSync(at('old'), at('plain-out'), at('plain-tag.patch'));
  assert.ok(fs.readFileSync(at('plain-out')).equals(newer));
  assert.throws(() => bindelta.patchSync(at('new'), at('plain-out2'), at('plain-tag.patch')), { kind: 'wrong-old-file' });
  await bindelta.diff(at('old'), at('new'), at('f2.patch'), { format: 2 });
  assert.deepEqual(JSON.parse(cli('info', '--json', at('f2.patch')).stdout).header, { format: 2, ...header });
  const damaged = fs.readFileSync(at('head.patch'));
  damaged[20] ^= 1;
  fs.writeFileSync(at('damaged.patch'), damaged);
  assert.deepEqual(JSON.parse(cli('info', '--json', at('damaged.patch')).stdout).header, { format: 1, damaged: true });
  // Without a header, info says what it always said.
  await bindelta.diff(at('old'), at('new'), at('plain.patch'));
  assert.deepEqual(JSON.parse(cli('info', '--json', at('plain.patch')).stdout),
    { size: fs.statSync(at('plain.patch')).size, compressed: true });
  // Another old file: a failure, and no output.
  fs.writeFileSync(at('other'), old.subarray(1));
  const refused = cli('patch', at('other'), at('out'), at('head.patch'));
  assert.equal(refused.status, 3);
  assert.match(refused.stderr, /the old file is not the one the patch was made from/);
  assert.equal(fs.existsSync(at('out')), false);
  assert.match(cli('patch', '--header', at('old'), at('out'), at('head.patch')).stderr, /--header applies to diff only/);
});

test('getPatchInfoSync with header: true adds what the header holds, and only then', async (t) => {
  const { at, old, newer } = setUp(t);
  await bindelta.diff(at('old'), at('new'), at('plain.patch'));
  await bindelta.diff(at('old'), at('new'), at('head.patch'), { header: true });
  await bindelta.diff(at('old'), at('new'), at('f2.patch'), { format: 2 });
  const digests = {
    oldSize: old.length, newSize: newer.length, digest: 'sha256-tree',
    oldDigest: treeDigest(old).toString('hex'), newDigest: treeDigest(newer).toString('hex'),
  };
  const info = (name, options) => bindelta.getPatchInfoSync(at(name), options);
  const size = (name) => fs.statSync(at(name)).size;
  assert.deepEqual(info('head.patch', { header: true }), { size: size('head.patch'), compressed: true, header: { format: 1, ...digests } });
  assert.deepEqual(info('f2.patch', { header: true }), { size: size('f2.patch'), compressed: true, header: { format: 2, ...digests } });
  assert.deepEqual(info('plain.patch', { header: true }), { size: size('plain.patch'), compressed: true, header: null });
  assert.equal(bindelta.getPatchInfoSync(path.dirname(at('old')), { header: true }).header, null);
  // Without the option (or with it false) nothing but the metadata.
  for (const options of [undefined, {}, { header: false }]) {
    assert.deepEqual(info('head.patch', options), { size: size('head.patch'), compressed: true });
  }
  const damaged = fs.readFileSync(at('head.patch'));
  damaged[20] ^= 1;
  fs.writeFileSync(at('damaged.patch'), damaged);
  assert.deepEqual(info('damaged.patch', { header: true }).header, { format: 1, damaged: true });
  assert.throws(() => info('head.patch', { header: 'yes' }),
    { code: 'ERR_INVALID_ARG_TYPE', message: "The \"options.header\" property must be of type boolean. Received type string ('yes')" });
  assert.throws(() => bindelta.getPatchInfoSync(at('missing'), { header: true }), { code: 'GenericFailure' });
});

test('an old file that differs only in its last bytes, past the hashing buffers, is refused', async (t) => {
  // Several MiB, so that the old file's hash and the new data's run over
  // many buffers of their threads.
  const dir = scratchDir(t);
  const at = (name) => path.join(dir, name);
  const old = random(21, 3 * 1024 * 1024 + 12345);
  const newer = Buffer.concat([old.subarray(1000000), random(22, 5000), old.subarray(0, 900000)]);
  fs.writeFileSync(at('old'), old);
  fs.writeFileSync(at('new'), newer);
  await bindelta.diff(at('old'), at('new'), at('f1.patch'), { header: true });
  await bindelta.diff(at('old'), at('new'), at('f2.patch'), { format: 2 });
  const edited = Buffer.from(old);
  edited[edited.length - 1] ^= 1;
  fs.writeFileSync(at('edited'), edited);
  for (const patchName of ['f1.patch', 'f2.patch']) {
    bindelta.patchSync(at('old'), at('out'), at(patchName));
    assert.ok(fs.readFileSync(at('out')).equals(newer), patchName);
    assert.equal(bindelta.verifyPatchSync(at('old'), at('new'), at(patchName)), true);
    fs.writeFileSync(at('kept'), 'kept');
    const wrong = (err) => err.kind === 'wrong-old-file' && err.path === at('edited');
    assert.throws(() => bindelta.patchSync(at('edited'), at('kept'), at(patchName)), wrong, patchName);
    await assert.rejects(bindelta.patch(at('edited'), at('kept'), at(patchName)), wrong, patchName);
    assert.throws(() => bindelta.verifyPatchSync(at('edited'), at('new'), at(patchName)), wrong, patchName);
    assert.throws(() => bindelta.patchBuffersSync(edited, fs.readFileSync(at(patchName))),
      (err) => err.kind === 'wrong-old-file', patchName);
    assert.equal(fs.readFileSync(at('kept'), 'latin1'), 'kept');
  }
  assert.deepEqual(leftovers('kept'), []);
});
