'use strict';
// The check over a format-2 patch file's bytes, taken beside the
// application: a patch that fails it is damaged whatever else the
// application meets (another old file, a size cap, a stream that does not
// decode), the target is kept and nothing is left behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const bindelta = require('..');
const { scratchDir, leftovers, random } = require('./helpers');

test('a format-2 patch file that fails its check is damaged, whatever else is wrong', async (t) => {
  const dir = scratchDir(t);
  const at = (name) => path.join(dir, name);
  // Streams apart (more than a one body holds), several frames each.
  const old = random(21, 3 << 20);
  const newer = Buffer.concat([old.subarray(900000), random(22, 300000), old.subarray(0, 800000)]);
  for (let i = 0; i < newer.length; i += 4099) newer[i] ^= 0x21;
  fs.writeFileSync(at('old'), old);
  fs.writeFileSync(at('new'), newer);
  const edited = Buffer.from(old);
  edited[77] ^= 1;
  fs.writeFileSync(at('edited'), edited);
  fs.writeFileSync(at('shorter'), old.subarray(1));
  await bindelta.diff(at('old'), at('new'), at('good.patch'), { format: 2 });
  const good = fs.readFileSync(at('good.patch'));
  const payloadEnd = 8 + good.readUInt32LE(4);
  const flipped = (offset) => {
    const bytes = Buffer.from(good);
    bytes[offset] ^= 0x40;
    return bytes;
  };
  const patches = {
    'the check itself': flipped(payloadEnd - 1),
    'a byte of the first stream': flipped(payloadEnd + 1),
    'a byte in the middle': flipped(payloadEnd + Math.floor((good.length - payloadEnd) / 2)),
    'the last byte': flipped(good.length - 1),
  };
  const damaged = (name) => (err) => {
    assert.equal(err.message, 'invalid data', name);
    assert.equal(err.corrupt, true, name);
    assert.equal(err.path, at('damaged.patch'), name);
    return true;
  };
  for (const [what, patch] of Object.entries(patches)) {
    fs.writeFileSync(at('damaged.patch'), patch);
    for (const oldName of ['old', 'edited', 'shorter']) {
      const name = `${what}, old file ${oldName}`;
      fs.writeFileSync(at('kept'), 'kept');
      assert.throws(() => bindelta.patchSync(at(oldName), at('kept'), at('damaged.patch')), damaged(name));
      await assert.rejects(bindelta.patch(at(oldName), at('kept'), at('damaged.patch')), damaged(name));
      await assert.rejects(bindelta.patch(at(oldName), at('fresh'), at('damaged.patch'), { maxOutputSize: 1000 }),
        damaged(name));
      assert.throws(() => bindelta.verifyPatchSync(at(oldName), at('new'), at('damaged.patch')), damaged(name));
      await assert.rejects(bindelta.verifyPatch(at(oldName), at('new'), at('damaged.patch')), damaged(name));
      assert.equal(fs.readFileSync(at('kept'), 'latin1'), 'kept', name);
      assert.equal(fs.existsSync(at('fresh')), false, name);
    }
  }
  assert.deepEqual(leftovers('kept'), []);
  assert.deepEqual(leftovers('fresh'), []);
  // The good patch all the same: rebuilt, and the size cap and the old file
  // told as they are.
  bindelta.patchSync(at('old'), at('out'), at('good.patch'));
  assert.ok(fs.readFileSync(at('out')).equals(newer));
  assert.equal(bindelta.verifyPatchSync(at('old'), at('new'), at('good.patch')), true);
  await assert.rejects(bindelta.patch(at('old'), at('fresh'), at('good.patch'), { maxOutputSize: 1000 }),
    (err) => err.kind === 'too-large');
  assert.throws(() => bindelta.patchSync(at('edited'), at('fresh'), at('good.patch')),
    (err) => err.kind === 'wrong-old-file');
});
