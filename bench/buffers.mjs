// What the buffer calls cost beside the file functions: for each pair, the
// time of a diff and of a patch through files (diff/patch, the output
// written to a scratch directory), through the synchronous buffer calls
// (inputs read in place) and through the promise-returning buffer calls
// (inputs copied first), runs interleaved, medians reported. Also checks
// that every form gives the same patch bytes and the same new data.
//
//   node bench/buffers.mjs [--pairs esbuild,typescript] [--runs N] [--format 1|2]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { arg } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const bindelta = createRequire(import.meta.url)('..');
const pairs = arg('--pairs', 'esbuild,typescript,random16').split(',');
const runs = Number(arg('--runs', '5'));
const format = Number(arg('--format', '1'));
const work = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(), 'bindelta-buffers-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = async (fn) => {
  const start = process.hrtime.bigint();
  const value = await fn();
  return [Number(process.hrtime.bigint() - start) / 1e6, value];
};

const rows = [];
try {
  for (const name of pairs) {
    const dir = path.join(HERE, 'cache', 'pairs', name);
    const [o, n] = [path.join(dir, 'old'), path.join(dir, 'new')];
    const old = fs.readFileSync(o);
    const newer = fs.readFileSync(n);
    const p = path.join(work, 'patch');
    const out = path.join(work, 'out');
    const options = { format };
    const t = { diffFile: [], diffSync: [], diffAsync: [], patchFile: [], patchSync: [], patchAsync: [] };
    let same = true;
    for (let r = 0; r < runs; r++) {
      const [a] = await time(() => bindelta.diff(o, n, p, options));
      const fromFile = fs.readFileSync(p);
      const [b, syncPatch] = await time(() => bindelta.diffBuffersSync(old, newer, options));
      const [c, asyncPatch] = await time(() => bindelta.diffBuffers(old, newer, options));
      same &&= fromFile.equals(syncPatch) && fromFile.equals(asyncPatch);
      t.diffFile.push(a); t.diffSync.push(b); t.diffAsync.push(c);
      const [d] = await time(() => bindelta.patch(o, out, p, options));
      const [e, syncNew] = await time(() => bindelta.patchBuffersSync(old, fromFile));
      const [f, asyncNew] = await time(() => bindelta.patchBuffers(old, fromFile));
      same &&= fs.readFileSync(out).equals(newer) && syncNew.equals(newer) && asyncNew.equals(newer);
      t.patchFile.push(d); t.patchSync.push(e); t.patchAsync.push(f);
    }
    rows.push({ name, size: old.length + newer.length, same, ...Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)])) });
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}

const ms = (x) => x.toFixed(0);
console.log(`format ${format}, median of ${runs} interleaved runs, ms`);
console.log('| pair | old+new | diff (files) | diffBuffersSync | diffBuffers | patch (files) | patchBuffersSync | patchBuffers | same bytes |');
console.log('|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.name} | ${(r.size / 1048576).toFixed(1)} MiB | ${ms(r.diffFile)} | ${ms(r.diffSync)} | ${ms(r.diffAsync)} | ` +
    `${ms(r.patchFile)} | ${ms(r.patchSync)} | ${ms(r.patchAsync)} | ${r.same ? 'yes' : 'NO'} |`);
}
