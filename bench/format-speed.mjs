// The formats side by side, for `patch-speed.mjs --formats` (its options):
// format 1 plain, format 1 with a header, and format 2, applied and verified
// in fresh child processes, runs interleaved (every variant of every module
// once, then again), medians of time and of peak memory above the child's
// baseline with the module loaded.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { arg } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const modules = arg('--modules', arg('--module', path.join(HERE, '..'))).split(',').map((m) => path.resolve(m));
const pairs = arg('--pairs', 'esbuild,typescript,swc,bun,zeros32,random16,random64').split(',');
const runs = Number(arg('--runs', '9'));
const jsonOut = arg('--json', null);
const work = fs.mkdtempSync(path.join(arg('--work', os.tmpdir()), 'bindelta-format-speed-'));
const builds = modules.map((m) => createRequire(import.meta.url)(m));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const CHILD = `
const fs = require('fs');
const hwm = () => Number(/^VmHWM:\\s+(\\d+) kB$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
const bindelta = require(process.argv[1]);
const base = hwm();
const [op, a, b, patch] = process.argv.slice(2);
const start = process.hrtime.bigint();
const result = op === 'patch' ? bindelta.patchSync(a, b, patch) : bindelta.verifyPatchSync(a, b, patch);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
if (op === 'verify' && result !== true) throw new Error('verify gave ' + result);
console.log(JSON.stringify({ mib: (hwm() - base) / 1024, seconds }));
`;
function measure(modulePath, op, a, b, patch) {
  const r = spawnSync(process.execPath, ['-e', CHILD, modulePath, op, a, b, patch], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${op} ${patch}: ${r.stderr.trim().split('\n').pop()}`);
  return JSON.parse(r.stdout);
}

const allVariants = [
  { name: 'format 1', options: {} },
  { name: 'format 1 + header', options: { header: true } },
  { name: 'format 2', options: { format: 2 } },
];
// --variants 0,2: some of them only (format 1 is always kept, as the base).
const variants = allVariants.filter((v, i) => i === 0 || arg('--variants', '0,1,2').split(',').map(Number).includes(i));
const label = (m) => (modules.length > 1 ? ` [${m}]` : '');
const rows = [];
try {
  for (const name of pairs) {
    const dir = path.join(HERE, 'cache', 'pairs', name);
    const [oldFile, newFile] = ['old', 'new'].map((f) => path.join(dir, f));
    // Each build applies the patches it makes itself (builds may differ in
    // the headers they write).
    const patches = modules.map(() => []);
    for (const [mi, bindelta] of builds.entries()) {
      for (const [i, v] of variants.entries()) {
        patches[mi].push(path.join(work, `${name}.${mi}.${i}.patch`));
        await bindelta.diff(oldFile, newFile, patches[mi][i], v.options);
      }
    }
    const out = path.join(work, 'out');
    const t = modules.map(() => variants.map(() => ({ patch: [], verify: [] })));
    for (let r = 0; r < runs; r++) {
      modules.forEach((m, mi) => variants.forEach((v, vi) => {
        t[mi][vi].patch.push(measure(m, 'patch', oldFile, out, patches[mi][vi]));
        fs.rmSync(out, { force: true });
        t[mi][vi].verify.push(measure(m, 'verify', oldFile, newFile, patches[mi][vi]));
      }));
    }
    modules.forEach((m, mi) => variants.forEach((v, vi) => {
      const cell = t[mi][vi];
      const row = {
        pair: name, module: mi, variant: v.name, patchBytes: fs.statSync(patches[mi][vi]).size,
        patchSeconds: median(cell.patch.map((x) => x.seconds)), patchMiB: median(cell.patch.map((x) => x.mib)),
        verifySeconds: median(cell.verify.map((x) => x.seconds)), verifyMiB: median(cell.verify.map((x) => x.mib)),
      };
      rows.push(row);
    }));
    console.error(`${name} done`);
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}

console.log(`${runs} runs interleaved, medians; memory: peak resident above the child with the module loaded.`);
modules.forEach((m, mi) => console.log(`module ${mi}: ${m}`));
console.log('');
console.log('| pair | variant | patch bytes | patch s | patch MiB | verify s | verify MiB | patch s / format 1 | patch MiB / format 1 |');
console.log('|---|---|--:|--:|--:|--:|--:|--:|--:|');
for (const row of rows) {
  const base = rows.find((r) => r.pair === row.pair && r.module === row.module && r.variant === 'format 1');
  console.log(`| ${row.pair} | ${row.variant}${label(row.module)} | ${row.patchBytes.toLocaleString('en-US')} | ` +
    `${row.patchSeconds.toFixed(3)} | ${row.patchMiB.toFixed(1)} | ${row.verifySeconds.toFixed(3)} | ` +
    `${row.verifyMiB.toFixed(1)} | ×${(row.patchSeconds / base.patchSeconds).toFixed(2)} | ` +
    `×${(row.patchMiB / Math.max(base.patchMiB, 0.1)).toFixed(2)} |`);
}
if (jsonOut) fs.writeFileSync(jsonOut, `${JSON.stringify({ runs, modules, rows }, null, 1)}\n`);
