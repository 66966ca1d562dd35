// What the header of a first-format patch costs: the time of a patch (and of
// a verification) with and without `header: true` on the same pair, runs
// interleaved in this process, medians reported; the patch size too.
//
//   node bench/header-cost.mjs [--pairs esbuild,typescript] [--runs N] [--work DIR] [--module PATH]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { arg } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const bindelta = createRequire(import.meta.url)(path.resolve(arg('--module', path.join(HERE, '..'))));
const pairs = arg('--pairs', 'esbuild,typescript,swc,bun').split(',');
const runs = Number(arg('--runs', '5'));
const work = fs.mkdtempSync(path.join(arg('--work', fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir()), 'bindelta-header-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = (fn) => {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
};

const rows = [];
try {
  for (const name of pairs) {
    const dir = path.join(HERE, 'cache', 'pairs', name);
    const [oldFile, newFile] = ['old', 'new'].map((f) => path.join(dir, f));
    const plain = path.join(work, 'plain.patch');
    const headed = path.join(work, 'headed.patch');
    const out = path.join(work, 'out');
    await bindelta.diff(oldFile, newFile, plain);
    await bindelta.diff(oldFile, newFile, headed, { header: true });
    const t = { patch: [[], []], verify: [[], []] };
    for (let r = 0; r < runs; r++) {
      [plain, headed].forEach((p, i) => {
        t.patch[i].push(time(() => bindelta.patchSync(oldFile, out, p)));
        t.verify[i].push(time(() => bindelta.verifyPatchSync(oldFile, newFile, p)));
      });
    }
    const row = {
      pair: name,
      oldSize: fs.statSync(oldFile).size,
      newSize: fs.statSync(newFile).size,
      patchSize: fs.statSync(plain).size,
      headerBytes: fs.statSync(headed).size - fs.statSync(plain).size,
      patch: median(t.patch[0]), patchHeader: median(t.patch[1]),
      verify: median(t.verify[0]), verifyHeader: median(t.verify[1]),
    };
    rows.push(row);
    console.log(`${name}: patch ${row.patch.toFixed(3)} s -> ${row.patchHeader.toFixed(3)} s ` +
      `(${(100 * (row.patchHeader / row.patch - 1)).toFixed(1)}%), verify ${row.verify.toFixed(3)} s -> ` +
      `${row.verifyHeader.toFixed(3)} s (${(100 * (row.verifyHeader / row.verify - 1)).toFixed(1)}%), ` +
      `header ${row.headerBytes} bytes`);
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(JSON.stringify({ runs, rows }));
