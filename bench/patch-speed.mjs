// Patch time side by side with `zstd -d --patch-from` and `bspatch`, runs
// interleaved (bindelta, bindelta with a header, zstd, bspatch, again ...),
// medians reported. bindelta's time is that of patchSync in this process;
// the peers' that of their whole process, as bench/run.mjs takes them. The
// peers' patches are made once and kept in bench/cache/patch-speed/.
//
//   node bench/patch-speed.mjs [--pairs a,b] [--runs N] [--work DIR] [--module PATH]
//
// With --formats, the two formats instead, side by side: the first format's
// patch (level 3), the same with `header: true`, and the second format's
// patch of each pair, applied (patchSync) and verified (verifyPatchSync),
// each call in a fresh child process, runs interleaved; medians of the
// call's time and of its peak resident memory above the child's own once
// the module is loaded (VmHWM). --modules A,B measures several builds in
// the same runs (each applies the patches it makes).
//
//   node bench/patch-speed.mjs --formats [--pairs a,b] [--runs N] [--work DIR] [--modules A,B] [--variants 0,1,2] [--json FILE]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { arg } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
if (process.argv.includes('--formats')) {
  await import('./format-speed.mjs');
  process.exit(0);
}
const bindelta = createRequire(import.meta.url)(path.resolve(arg('--module', path.join(HERE, '..'))));
const pairs = arg('--pairs', 'typescript,esbuild,swc,zeros32,bun').split(',');
const runs = Number(arg('--runs', '9'));
const work = fs.mkdtempSync(path.join(arg('--work', os.tmpdir()), 'bindelta-patch-speed-'));
const cache = path.join(HERE, 'cache', 'patch-speed');
fs.mkdirSync(cache, { recursive: true });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (fn) => { const s = process.hrtime.bigint(); fn(); return Number(process.hrtime.bigint() - s) / 1e6; };
const run = (argv) => { const r = spawnSync(argv[0], argv.slice(1)); if (r.status !== 0) throw new Error(`${argv.join(' ')}: ${r.stderr}`); };

try {
  console.log('| pair | bindelta | with header | zstd -d | bspatch | bindelta / zstd | bindelta / bspatch |');
  console.log('|---|---|---|---|---|---|---|');
  for (const name of pairs) {
    const [oldFile, newFile] = ['old', 'new'].map((f) => path.join(HERE, 'cache', 'pairs', name, f));
    let log = 10;
    while (2 ** log < fs.statSync(oldFile).size + fs.statSync(newFile).size) log++;
    const p = (ext) => path.join(cache, `${name}.${ext}`);
    if (!fs.existsSync(p('zst'))) run(['zstd', '-q', '-f', '-3', `--long=${log}`, `--patch-from=${oldFile}`, newFile, '-o', p('zst')]);
    if (!fs.existsSync(p('bsdiff'))) run(['bsdiff', oldFile, newFile, p('bsdiff')]);
    const plain = path.join(work, 'plain.patch');
    const headed = path.join(work, 'headed.patch');
    await bindelta.diff(oldFile, newFile, plain);
    await bindelta.diff(oldFile, newFile, headed, { header: true });
    const out = path.join(work, 'out');
    const t = [[], [], [], []];
    const steps = [
      () => bindelta.patchSync(oldFile, out, plain),
      () => bindelta.patchSync(oldFile, out, headed),
      () => run(['zstd', '-q', '-f', '-d', `--long=${log}`, `--patch-from=${oldFile}`, p('zst'), '-o', out]),
      () => run(['bspatch', oldFile, out, p('bsdiff')]),
    ];
    for (let r = 0; r < runs; r++) {
      steps.forEach((step, i) => { t[i].push(ms(step)); fs.rmSync(out); });
    }
    const [a, h, z, b] = t.map(median);
    console.log(`| ${name} | ${a.toFixed(1)} ms | ${h.toFixed(1)} ms | ${z.toFixed(1)} ms | ${b.toFixed(1)} ms | ×${(a / z).toFixed(2)} | ×${(a / b).toFixed(2)} |`);
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
