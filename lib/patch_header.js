'use strict';
// What the header of a patch says, for getPatchInfoSync's `header` option
// and the command line's `info`: a first-format patch made
// with --header opens with a skippable frame tagged "BDH2" ("BDH1" in
// patches made before the digests were trees of SHA-256), a second-format
// patch always with one tagged "BDP2", whose flag bit 5 tells the kind of
// its digests (docs/patch-header.md, docs/patch-format-2.md). Only the
// first bytes of the file are read.
const crypto = require('node:crypto');
const fs = require('node:fs');

const MAGIC = 0x184d2a5d;
const CHECK = 8;
// Enough for either header up to its two digests.
const PROBE = 8 + 4 + 1 + 2 * 10 + 2 * 32 + CHECK;

// A uvarint at `at` of `bytes`: [value, next offset], or null when it is
// cut short or too long.
function uvarint(bytes, at) {
  let value = 0n;
  for (let shift = 0n; shift < 70n; shift += 7n) {
    if (at >= bytes.length) return null;
    const byte = bytes[at++];
    value |= BigInt(byte & 0x7f) << shift;
    if ((byte & 0x80) === 0) return [value, at];
  }
  return null;
}

// The kinds of digest: a tree of SHA-256 (what patches carry now), or the
// plain SHA-256 of each file.
const TREE = 'sha256-tree';
const PLAIN = 'sha256';
const FORMAT2_TREE_FLAG = 0x20;

// The sizes and digests from `at` on: null when they do not read.
function fields(bytes, at, digest) {
  const oldSize = uvarint(bytes, at);
  const newSize = oldSize && uvarint(bytes, oldSize[1]);
  if (!newSize || bytes.length - newSize[1] < 64) return null;
  const hashes = newSize[1];
  return {
    oldSize: Number(oldSize[0]),
    newSize: Number(newSize[0]),
    digest,
    oldDigest: bytes.subarray(hashes, hashes + 32).toString('hex'),
    newDigest: bytes.subarray(hashes + 32, hashes + 64).toString('hex'),
    end: hashes + 64,
  };
}

// The header of the patch file at `patchPath`: null when it has none,
// { format, damaged: true } when its header does not read (or, for the
// first format, its check fails), else { format, oldSize, newSize,
// digest (the kind), oldDigest, newDigest }. The second format's check covers the whole file
// and is left to patch and verify.
function readPatchHeader(patchPath) {
  const fd = fs.openSync(patchPath, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  let bytes;
  try {
    if (!fs.fstatSync(fd).isFile()) return null;
    const buffer = Buffer.alloc(PROBE);
    bytes = buffer.subarray(0, fs.readSync(fd, buffer, 0, PROBE, 0));
  } finally {
    fs.closeSync(fd);
  }
  if (bytes.length < 12 || bytes.readUInt32LE(0) !== MAGIC) return null;
  const tag = bytes.toString('latin1', 8, 12);
  if (tag === 'BDP2') {
    const read = bytes.length > 12 ? fields(bytes, 13, bytes[12] & FORMAT2_TREE_FLAG ? TREE : PLAIN) : null;
    if (!read) return { format: 2, damaged: true };
    const { end, ...header } = read;
    return { format: 2, ...header };
  }
  if (tag !== 'BDH1' && tag !== 'BDH2') return null;
  const length = bytes.readUInt32LE(4);
  const payload = bytes.subarray(8, 8 + length);
  const read = payload.length === length && length > 4 + CHECK ? fields(payload, 4, tag === 'BDH2' ? TREE : PLAIN) : null;
  if (!read || read.end !== length - CHECK ||
      !crypto.createHash('sha256').update(payload.subarray(0, read.end)).digest()
        .subarray(0, CHECK).equals(payload.subarray(read.end))) {
    return { format: 1, damaged: true };
  }
  const { end, ...header } = read;
  return { format: 1, ...header };
}

module.exports = { readPatchHeader };
