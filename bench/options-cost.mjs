// What watching a task costs: the time of a diff and of a patch as the
// synchronous call (no control at all), as the promise-returning call without
// options, and with an AbortSignal and an onProgress, runs interleaved in
// fresh processes (child.cjs), medians reported.
//
//   node bench/options-cost.mjs [--pairs esbuild,bun] [--runs N] [--work DIR]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, measureModule, DEFAULT_MODULE } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const pairs = arg('--pairs', 'esbuild,bun').split(',');
const runs = Number(arg('--runs', '5'));
const work = fs.mkdtempSync(path.join(arg('--work', fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir()), 'bindelta-cost-'));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const variants = [
  ['sync', (op) => op, undefined],
  ['async', (op) => `${op}Async`, '{}'],
  ['watched', (op) => `${op}Async`, '{"watch":true}'],
];

for (const pair of pairs) {
  const dir = path.join(HERE, 'cache', 'pairs', pair);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const patchPath = path.join(work, `${pair}.patch`);
  const outPath = path.join(work, `${pair}.out`);
  for (const op of ['diff', 'patch']) {
    const times = Object.fromEntries(variants.map(([name]) => [name, []]));
    let calls = 0;
    for (let run = 0; run < runs; run++) {
      // A different order every run, so that no variant always follows another.
      const order = variants.map((v, i) => variants[(i + run) % variants.length]);
      for (const [name, call, options] of order) {
        const files = op === 'diff' ? [oldPath, newPath, patchPath] : [oldPath, outPath, patchPath];
        const r = measureModule(DEFAULT_MODULE, call(op), options ? [...files, options] : files, { timeoutMs: 900_000 });
        if (r.error) throw new Error(`${pair} ${op} ${name}: ${r.error}`);
        times[name].push(r.seconds);
        if (r.progressCalls) calls = r.progressCalls;
      }
    }
    const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
    console.log(`${pair} ${op}: median of ${runs} s: sync ${m.sync.toFixed(3)}, async ${m.async.toFixed(3)}, `
      + `watched ${m.watched.toFixed(3)} (${calls} progress calls); watched/async ${(m.watched / m.async).toFixed(4)}, `
      + `watched/sync ${(m.watched / m.sync).toFixed(4)}; all: ${JSON.stringify(times)}`);
  }
}
fs.rmSync(work, { recursive: true, force: true });
