// What the module's tasks cost the rest of a program, in two figures:
//
// - readfile: the latency of a small fs.promises.readFile (and of a
//   dns.promises.lookup of "localhost") while four diff() calls run at once,
//   sampled every 100 ms from the first diff's start to the last one's end.
// - terminate: how long worker.terminate() takes when the worker has a
//   diff() running (started 300 to 1300 ms before), over several runs.
//
// The pair is made here: random bytes and a copy with a change every 64 KiB
// and 8 KiB of new bytes every MiB (64 MiB by default, --mib N). With
// --busy N (or "half") the host is loaded as in run.mjs. Prints a markdown
// report; --out FILE writes it there too.
//
//   node bench/pool.mjs [--mib 64] [--runs 10] [--busy half] [--out FILE]

import fs from 'node:fs';
import dns from 'node:dns';
import os from 'node:os';
import path from 'node:path';
import { execSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';
import { parseBusy, startBusy } from './busy.mjs';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const bindelta = require(root);

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const mib = Number(option('--mib', '64'));
const runs = Number(option('--runs', '10'));
const busy = parseBusy(option('--busy', '0'));
const out = option('--out', null);

function random(seed, size) {
  const data = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i += 4) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    data.writeUInt32LE(x, i);
  }
  return data;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-pool-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const at = (name) => path.join(dir, name);
const MiB = 1024 * 1024;
{
  const old = random(17, mib * MiB);
  const changed = Buffer.from(old);
  for (let i = 0; i < changed.length; i += 65536) changed[i] ^= 0xff;
  const fresh = random(29, 8192);
  for (let k = 0; k < mib; k++) fresh.copy(changed, k * MiB + 4096);
  fs.writeFileSync(at('old'), old);
  fs.writeFileSync(at('new'), changed);
  fs.writeFileSync(at('tiny'), 'tiny');
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (v) => `${v.toFixed(1)} ms`;

async function readFileDuringDiffs() {
  const reads = [];
  const lookups = [];
  let running = true;
  const begin = performance.now();
  const diffs = Promise.all([0, 1, 2, 3].map((i) => bindelta.diff(at('old'), at('new'), at(`p${i}`))))
    .finally(() => { running = false; });
  while (running) {
    const started = performance.now();
    await fs.promises.readFile(at('tiny'));
    reads.push(performance.now() - started);
    const looked = performance.now();
    await dns.promises.lookup('localhost');
    lookups.push(performance.now() - looked);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await diffs;
  return { reads, lookups, seconds: (performance.now() - begin) / 1000 };
}

async function terminateDuringDiff(delay) {
  const worker = new Worker(new URL('./terminate-worker.cjs', import.meta.url),
    { argv: [root, at('old'), at('new'), at('gone')] });
  await new Promise((resolve) => worker.once('message', resolve));
  await new Promise((resolve) => setTimeout(resolve, delay));
  const begin = performance.now();
  await worker.terminate();
  return performance.now() - begin;
}

const load = busy > 0 ? await startBusy(busy) : null;
const lines = [];
try {
  const commit = (() => {
    try { return execSync('git rev-parse --short HEAD', { cwd: root }).toString().trim(); } catch { return '?'; }
  })();
  lines.push(`# Tasks and the rest of the program (commit ${commit}, node ${process.version})`, '');
  lines.push(`Pair: ${mib} MiB of random bytes and an edited copy; host: ${os.availableParallelism()} cores, ` +
    `${busy} busy loops; UV_THREADPOOL_SIZE ${process.env.UV_THREADPOOL_SIZE ?? 'unset (4)'}.`, '');

  const { reads, lookups, seconds } = await readFileDuringDiffs();
  lines.push(`## A small fs.promises.readFile while four diff() calls run (${seconds.toFixed(1)} s, ${reads.length} samples)`, '');
  lines.push('| call | median | 90th percentile | max |', '|---|---|---|---|');
  lines.push(`| fs.promises.readFile | ${ms(quantile(reads, 0.5))} | ${ms(quantile(reads, 0.9))} | ${ms(Math.max(...reads))} |`);
  lines.push(`| dns.promises.lookup('localhost') | ${ms(quantile(lookups, 0.5))} | ${ms(quantile(lookups, 0.9))} | ${ms(Math.max(...lookups))} |`);
  lines.push('');

  const times = [];
  for (let i = 0; i < runs; i++) times.push(await terminateDuringDiff(300 + (1000 * i) / Math.max(1, runs - 1)));
  lines.push(`## worker.terminate() with a diff() running (${runs} runs, 0.3 to 1.3 s into the diff)`, '');
  lines.push('| median | 90th percentile | max |', '|---|---|---|');
  lines.push(`| ${ms(quantile(times, 0.5))} | ${ms(quantile(times, 0.9))} | ${ms(Math.max(...times))} |`, '');
  lines.push(`Each run: ${times.map((t) => t.toFixed(0)).join(', ')} ms.`, '');
} finally {
  load?.stop();
}
const report = lines.join('\n');
console.log(report);
if (out) fs.writeFileSync(out, report + '\n');
