// What the header of a first-format patch costs: the time of a patch (and of
// a verification) with and without `header: true` on the same pair, runs
// interleaved in this process, medians reported; the patch size too.
// `--module` takes several builds, comma-separated (e.g. a build of an older
// commit and this one): their runs are interleaved too (A plain, A header,
// B plain, B header, A plain, ...), so that they see the same machine.
//
//   node bench/header-cost.mjs [--pairs esbuild,typescript] [--runs N] [--work DIR] [--module PATH[,PATH]]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { arg } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const modulePaths = arg('--module', path.join(HERE, '..')).split(',');
const modules = modulePaths.map((m) => require(path.resolve(m)));
const pairs = arg('--pairs', 'esbuild,typescript,swc,bun').split(',');
const runs = Number(arg('--runs', '5'));
const work = fs.mkdtempSync(path.join(arg('--work', fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir()), 'bindelta-header-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = (fn) => {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
};
const percent = (after, before) => `${(100 * (after / before - 1)).toFixed(1)}%`;

const rows = [];
const loads = [os.loadavg()[0]];
try {
  for (const name of pairs) {
    const dir = path.join(HERE, 'cache', 'pairs', name);
    const [oldFile, newFile] = ['old', 'new'].map((f) => path.join(dir, f));
    const plain = modules.map((_, m) => path.join(work, `plain${m}.patch`));
    const headed = modules.map((_, m) => path.join(work, `headed${m}.patch`));
    const out = path.join(work, 'out');
    // Each build reads the patches it makes itself (builds may differ in
    // the header they write).
    for (const [m, bindelta] of modules.entries()) {
      await bindelta.diff(oldFile, newFile, plain[m]);
      await bindelta.diff(oldFile, newFile, headed[m], { header: true });
    }
    const t = modules.map(() => ({ patch: [[], []], verify: [[], []] }));
    for (let r = 0; r < runs; r++) {
      modules.forEach((bindelta, m) => {
        [plain[m], headed[m]].forEach((p, i) => {
          t[m].patch[i].push(time(() => bindelta.patchSync(oldFile, out, p)));
          t[m].verify[i].push(time(() => bindelta.verifyPatchSync(oldFile, newFile, p)));
        });
      });
    }
    loads.push(os.loadavg()[0]);
    modules.forEach((_, m) => {
      const row = {
        pair: name,
        module: modulePaths[m],
        oldSize: fs.statSync(oldFile).size,
        newSize: fs.statSync(newFile).size,
        patchSize: fs.statSync(plain[m]).size,
        headerBytes: fs.statSync(headed[m]).size - fs.statSync(plain[m]).size,
        patch: median(t[m].patch[0]), patchHeader: median(t[m].patch[1]),
        verify: median(t[m].verify[0]), verifyHeader: median(t[m].verify[1]),
      };
      rows.push(row);
      console.log(`${name}${modules.length > 1 ? ` [${modulePaths[m]}]` : ''}: patch ${row.patch.toFixed(4)} s -> ` +
        `${row.patchHeader.toFixed(4)} s (${percent(row.patchHeader, row.patch)}), verify ${row.verify.toFixed(4)} s -> ` +
        `${row.verifyHeader.toFixed(4)} s (${percent(row.verifyHeader, row.verify)}), header ${row.headerBytes} bytes`);
    });
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`load average (1 min) at the start and after each pair: ${loads.map((l) => l.toFixed(1)).join(' ')}`);
console.log(JSON.stringify({ runs, loads, rows }));
