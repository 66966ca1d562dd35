// Peak memory of patch and verify: VmHWM of a fresh process (taken from
// /proc/self/status) after patchSync or verifyPatchSync, less the same
// process's VmHWM once the module is loaded, on the benchmark pairs and on
// a sparse pair of several GiB made here (an old file of zeros with data
// near its end, and a patch of hand-made zstd blocks that copies the old
// file GIB times over, so that the output is GIB GiB).
//
//   node bench/patch-memory.mjs [--module PATH] [--pairs a,b] [--gib N] [--work DIR]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { arg } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const modulePath = path.resolve(arg('--module', path.join(HERE, '..')));
const pairs = arg('--pairs', 'esbuild,typescript,swc,zeros32,bun').split(',').filter(Boolean);
const gib = Number(arg('--gib', '3'));
const work = fs.mkdtempSync(path.join(arg('--work', os.tmpdir()), 'bindelta-memory-'));
const bindelta = createRequire(import.meta.url)(modulePath);
const { entry, zeroRunFrame } = createRequire(import.meta.url)(path.join(HERE, '..', 'test', 'helpers.js'));

// The child: loads the module, notes VmHWM, runs the call, notes it again.
const CHILD = `
const hwm = () => Number(/^VmHWM:\\s+(\\d+) kB$/m.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1]);
const bindelta = require(process.argv[1]);
const base = hwm();
const start = process.hrtime.bigint();
const op = process.argv[2];
const result = op === 'patch' ? bindelta.patchSync(process.argv[3], process.argv[4], process.argv[5])
  : bindelta.verifyPatchSync(process.argv[3], process.argv[4], process.argv[5]);
if (op === 'verify' && result !== true) throw new Error('verify gave ' + result);
console.log(JSON.stringify({ base, peak: hwm(), seconds: Number(process.hrtime.bigint() - start) / 1e9 }));
`;
function measure(op, a, b, patch) {
  const r = spawnSync(process.execPath, ['-e', CHILD, modulePath, op, a, b, patch], { encoding: 'utf8' });
  if (r.status !== 0) return { error: r.stderr.trim().split('\n').pop() };
  const { base, peak, seconds } = JSON.parse(r.stdout);
  return { mib: (peak - base) / 1024, seconds };
}

const rows = [];
const run = (name, oldFile, newFile, patch, size) => {
  const out = path.join(work, 'out');
  const p = measure('patch', oldFile, out, patch);
  fs.rmSync(out, { force: true });
  const v = measure('verify', oldFile, newFile, patch);
  rows.push({ name, size, patch: p, verify: v });
  console.error(name, JSON.stringify({ patch: p, verify: v }));
};
try {
  for (const name of pairs) {
    const dir = path.join(HERE, 'cache', 'pairs', name);
    const [oldFile, newFile] = ['old', 'new'].map((f) => path.join(dir, f));
    for (const format of [1, 2]) {
      const patch = path.join(work, `${name}.${format}.patch`);
      await bindelta.diff(oldFile, newFile, patch, { format });
      run(`${name} (format ${format})`, oldFile, newFile, patch, fs.statSync(newFile).size);
    }
  }
  if (gib > 0) {
    // 64 MiB of zeros and then 1 MiB of bytes; the new file is the old one
    // gib * 16 times over (sparse too, but for the data).
    const unit = 64 * 1024 * 1024;
    const tail = Buffer.from(Array.from({ length: 1024 * 1024 }, (_, i) => (i * 131) & 0xff));
    const oldFile = path.join(work, 'sparse.old');
    fs.writeFileSync(oldFile, '');
    fs.truncateSync(oldFile, unit);
    const fd = fs.openSync(oldFile, 'r+');
    fs.writeSync(fd, tail, 0, tail.length, unit);
    const times = gib * 16;
    const newFile = path.join(work, 'sparse.new');
    fs.writeFileSync(newFile, '');
    fs.truncateSync(newFile, times * (unit + tail.length));
    const nfd = fs.openSync(newFile, 'r+');
    for (let k = 0; k < times; k++) fs.writeSync(nfd, tail, 0, tail.length, k * (unit + tail.length) + unit);
    fs.closeSync(nfd);
    fs.closeSync(fd);
    const parts = [];
    const size = unit + tail.length;
    for (let k = 0; k < times; k++) parts.push(entry(size, 0, -size), size);
    const patch = path.join(work, 'sparse.patch');
    fs.writeFileSync(patch, zeroRunFrame(parts));
    run(`sparse ${(times * size / 2 ** 30).toFixed(1)} GiB output`, oldFile, newFile, patch, times * size);
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
const f = (m) => (m.error ? `failed: ${m.error}` : `${m.mib.toFixed(1)} MiB, ${m.seconds.toFixed(2)} s`);
console.log('| input | new size | patch (VmHWM above baseline, time) | verify |');
console.log('|---|---|---|---|');
for (const r of rows) console.log(`| ${r.name} | ${(r.size / 2 ** 20).toFixed(1)} MiB | ${f(r.patch)} | ${f(r.verify)} |`);
