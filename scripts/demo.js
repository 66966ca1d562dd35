#!/usr/bin/env node
'use strict';
// Makes two related sample files, diffs them, applies the patch and verifies
// it, printing the sizes, the ratio and the time of each step.
//
// The samples are generated deterministically: an "old" file of structured
// records and text, and a "new" file with records changed, inserted, removed
// and a block moved, much like two builds of the same program.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const bindelta = require('..');

function prng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function makeOld(size, random) {
  const chunks = [];
  let total = 0;
  for (let i = 0; total < size; i++) {
    const record = Buffer.alloc(64);
    record.write(`record ${i.toString().padStart(8, '0')} `, 0);
    for (let j = 24; j < 64; j++) record[j] = Math.floor(random() * 256);
    chunks.push(record);
    total += record.length;
  }
  return Buffer.concat(chunks).subarray(0, size);
}

function makeNew(old, random) {
  const parts = [];
  let pos = 0;
  while (pos < old.length) {
    const run = 1024 + Math.floor(random() * 65536);
    parts.push(old.subarray(pos, Math.min(pos + run, old.length)));
    pos += run;
    const r = random();
    if (r < 0.3) parts.push(Buffer.from(`inserted at ${pos}\n`));
    else if (r < 0.5) pos += Math.floor(random() * 512);
    else if (r < 0.7 && parts.length > 0) {
      const last = Buffer.from(parts.pop());
      for (let k = 0; k < 8; k++) last[Math.floor(random() * last.length)] ^= 0x5a;
      parts.push(last);
    }
  }
  const joined = Buffer.concat(parts);
  // Move a block from the start to the end.
  const block = Math.floor(joined.length / 10);
  return Buffer.concat([joined.subarray(block), joined.subarray(0, block)]);
}

function timed(fn) {
  const start = process.hrtime.bigint();
  const result = fn();
  return { result, ms: Number(process.hrtime.bigint() - start) / 1e6 };
}

function human(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return `${unit === 0 ? value : value.toFixed(2)} ${units[unit]}`;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-demo-'));
const oldPath = path.join(dir, 'app-1.0.bin');
const newPath = path.join(dir, 'app-1.1.bin');
const patchPath = path.join(dir, 'app-1.0-to-1.1.patch');
const rebuiltPath = path.join(dir, 'app-1.1.rebuilt.bin');

const random = prng(20261220);
const oldData = makeOld(4 * 1024 * 1024, random);
const newData = makeNew(oldData, random);
fs.writeFileSync(oldPath, oldData);
fs.writeFileSync(newPath, newData);

const diff = timed(() => bindelta.diffSync(oldPath, newPath, patchPath));
const patch = timed(() => bindelta.patchSync(oldPath, rebuiltPath, patchPath));
const verify = timed(() => bindelta.verifyPatchSync(oldPath, newPath, patchPath));
const sizes = bindelta.getCompressionRatioSync(oldPath, newPath, patchPath);
const identical = fs.readFileSync(rebuiltPath).equals(newData);

console.log("two generated samples: 4 MiB of records, and a new version with edits and a moved block");
console.log(`old file    ${human(sizes.oldSize).padStart(12)}  ${sizes.oldSize} bytes`);
console.log(`new file    ${human(sizes.newSize).padStart(12)}  ${sizes.newSize} bytes`);
console.log(`patch file  ${human(sizes.patchSize).padStart(12)}  ${sizes.patchSize} bytes`);
console.log(`ratio       ${sizes.ratio.toFixed(3)} % of old + new`);
console.log(`diff        ${diff.ms.toFixed(1)} ms`);
console.log(`patch       ${patch.ms.toFixed(1)} ms  (rebuilt file ${identical ? 'identical' : 'DIFFERS'})`);
console.log(`verify      ${verify.ms.toFixed(1)} ms  -> ${verify.result}`);
fs.rmSync(dir, { recursive: true, force: true });
process.exitCode = identical && verify.result ? 0 : 1;
