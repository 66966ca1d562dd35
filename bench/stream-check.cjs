'use strict';
// Applies the uncompressed patch stream on standard input to OLD, reading
// OLD by position, and compares what comes out with NEW as it goes: prints
// "exact" or where they part. Memory stays at a few MiB whatever the sizes.
const fs = require('node:fs');
const [oldPath, newPath] = process.argv.slice(2);
const oldFd = fs.openSync(oldPath, 'r');
const newFd = fs.openSync(newPath, 'r');
const newSize = fs.fstatSync(newFd).size;
let pending = Buffer.alloc(0);
let oldPos = 0;
let outPos = 0;
let state = 'control';
let left = 0;
let extra = 0;
let seek = 0;
const num = (b, at) => Number(b.readBigUInt64LE(at) & 0x7fffffffffffffffn) * (b[at + 7] & 0x80 ? -1 : 1);
function fail(why) { console.log(`differs: ${why} at output byte ${outPos}`); process.exit(1); }
function compare(bytes) {
  const expect = Buffer.allocUnsafe(bytes.length);
  if (fs.readSync(newFd, expect, 0, bytes.length, outPos) !== bytes.length || !expect.equals(bytes)) fail('content');
  outPos += bytes.length;
}
// Moves on past runs that are complete (or empty).
function settle() {
  if (state === 'diff' && left === 0) { state = 'extra'; left = extra; }
  if (state === 'extra' && left === 0) { oldPos += seek; state = 'control'; }
}
function take(chunk) {
  let data = pending.length ? Buffer.concat([pending, chunk]) : chunk;
  let at = 0;
  while (at < data.length) {
    if (state === 'control') {
      if (data.length - at < 24) break;
      left = num(data, at); extra = num(data, at + 8); seek = num(data, at + 16);
      at += 24;
      state = 'diff';
      settle();
    } else if (state === 'diff') {
      const n = Math.min(left, data.length - at);
      const old = Buffer.allocUnsafe(n);
      if (fs.readSync(oldFd, old, 0, n, oldPos) !== n) fail('old read');
      for (let i = 0; i < n; i++) old[i] = (old[i] + data[at + i]) & 255;
      compare(old);
      oldPos += n; left -= n; at += n;
    } else {
      const n = Math.min(left, data.length - at);
      compare(data.subarray(at, at + n));
      left -= n; at += n;
    }
    settle();
  }
  pending = Buffer.from(data.subarray(at));
}
process.stdin.on('data', take);
process.stdin.on('end', () => {
  if (pending.length || state !== 'control') fail('truncated stream');
  if (outPos !== newSize) fail(`length ${outPos} of ${newSize}`);
  console.log('exact');
});
