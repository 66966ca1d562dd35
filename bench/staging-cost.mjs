// What staging an output costs where the target is on a disk: a patch whose
// output is large (1 GiB by default) and a diff whose patch is (256 MiB of
// incompressible new data), each run in a fresh process by two builds of the
// module (`--before` and `--after`, paths of a bindelta.node), interleaved,
// medians reported. Per run: the wall time, the peak use of /dev/shm (polled
// every 2 ms) and the bytes the process handed to write calls (wchar of
// /proc/self/io). The work directory's file system is synced before each
// run (not timed); nothing in a run waits for the device.
//
// As root it runs itself again in a private mount namespace with a fresh
// tmpfs on /dev/shm, so that the peak is this run's alone; otherwise the
// machine's /dev/shm is watched, with whatever others put there.
//
//   node bench/staging-cost.mjs --before OLD.node [--after NEW.node] [--runs 5]
//        [--size-mib 1024] [--diff-mib 256] [--work DIR] [--out FILE.md]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { arg } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SELF = fileURLToPath(import.meta.url);
const MiB = 1024 * 1024;

if (process.env.BINDELTA_STAGING_NS === undefined && process.getuid?.() === 0) {
  // Again, in a namespace of its own with a fresh /dev/shm.
  const r = spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount -t tmpfs -o size=4g,mode=1777 tmpfs /dev/shm && exec "$0" "$@"', process.execPath, SELF,
    ...process.argv.slice(2)], { stdio: 'inherit', env: { ...process.env, BINDELTA_STAGING_NS: '1' } });
  process.exit(r.status ?? 1);
}

const builds = {
  before: path.resolve(arg('--before', '')),
  after: path.resolve(arg('--after', path.join(HERE, '..', 'build', 'Release', 'bindelta.node'))),
};
const runs = Number(arg('--runs', '5'));
const size = Number(arg('--size-mib', '1024')) * MiB;
const diffSize = Number(arg('--diff-mib', '256')) * MiB;
const work = fs.mkdtempSync(path.join(arg('--work', os.tmpdir()), 'bindelta-staging-cost-'));
const out = arg('--out', '');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A child that loads one build, runs one operation and prints its wchar.
const CHILD = `
const fs = require('node:fs');
const [file, op, ...args] = process.argv.slice(1);
const m = require(file);
const wchar = () => Number(/^wchar: (\\d+)$/m.exec(fs.readFileSync('/proc/self/io', 'utf8'))[1]);
const before = wchar();
const start = process.hrtime.bigint();
m[op](...args);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ written: wchar() - before, seconds }));
`;

function shmUsed() {
  const s = fs.statfsSync('/dev/shm');
  return (s.blocks - s.bfree) * s.bsize;
}

// One run: wall seconds of the process and of the call in it, peak /dev/shm
// use above the start, bytes written.
function runOnce(file, op, args) {
  return new Promise((resolve, reject) => {
    const base = shmUsed();
    let peak = 0;
    const start = process.hrtime.bigint();
    const child = spawn(process.execPath, ['-e', CHILD, file, op, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    let stdout = '';
    child.stdout.on('data', (c) => { stdout += c; });
    const timer = setInterval(() => { peak = Math.max(peak, shmUsed() - base); }, 2);
    child.on('exit', (code) => {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      clearInterval(timer);
      if (code !== 0) return reject(new Error(`${op} with ${file} ended with ${code}`));
      const report = JSON.parse(stdout);
      resolve({ seconds, call: report.seconds, peak, written: report.written });
    });
  });
}

// The operations: a patch that rebuilds `size` bytes (copies of a 1 MiB old
// file, as diff bytes of zero, in a hand-made frame of a few KiB per MiB), and
// a diff of a 1 MiB old file against `diffSize` random bytes.
function entry(diffLen, extraLen, seek) {
  const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt.asUintN(64, BigInt(v))); return b; };
  const s = BigInt(seek);
  return Buffer.concat([u64(diffLen), u64(extraLen), s < 0n ? u64((-s) | (1n << 63n)) : u64(s)]);
}
function zeroRunFrame(parts) {
  const BLOCK = 128 * 1024;
  const bufs = [Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38])];
  const blocks = [];
  for (const part of parts) {
    if (typeof part === 'number') for (let left = part; left > 0; left -= BLOCK) blocks.push({ type: 1, size: Math.min(BLOCK, left) });
    else for (let at = 0; at < part.length; at += BLOCK) blocks.push({ type: 0, data: part.subarray(at, at + BLOCK) });
  }
  blocks.forEach((block, i) => {
    const n = block.type === 0 ? block.data.length : block.size;
    const header = (n << 3) | (block.type << 1) | (i === blocks.length - 1 ? 1 : 0);
    bufs.push(Buffer.from([header & 0xff, (header >> 8) & 0xff, (header >> 16) & 0xff]));
    bufs.push(block.type === 0 ? block.data : Buffer.from([0]));
  });
  return Buffer.concat(bufs);
}

const oldFile = path.join(work, 'old');
fs.writeFileSync(oldFile, Buffer.from(Array.from({ length: MiB }, (_, i) => (i * 2654435761) >>> 24)));
const patchFile = path.join(work, 'copies.patch');
const parts = [];
for (let i = 0; i < size / MiB; i++) parts.push(entry(MiB, 0, -MiB), MiB);
fs.writeFileSync(patchFile, zeroRunFrame(parts));
const newFile = path.join(work, 'random.new');
{
  const fd = fs.openSync(newFile, 'w');
  const chunk = Buffer.alloc(16 * MiB);
  let x = 12345;
  for (let done = 0; done < diffSize; done += chunk.length) {
    for (let i = 0; i < chunk.length; i += 4) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; chunk.writeInt32LE(x | 0, i); }
    fs.writeSync(fd, chunk, 0, Math.min(chunk.length, diffSize - done));
  }
  fs.closeSync(fd);
}
const target = path.join(work, 'target');
const ops = [
  { name: `patch, ${size / MiB} MiB output`, op: 'patchSync', args: [oldFile, target, patchFile] },
  { name: `diff, ${diffSize / MiB} MiB new file (patch of about that size)`, op: 'diffSync', args: [oldFile, newFile, target] },
];

const results = [];
try {
  for (const o of ops) {
    const seen = { before: [], after: [] };
    for (let r = 0; r < runs; r++) {
      for (const which of ['before', 'after']) {
        fs.rmSync(target, { force: true });
        // Each run starts with the work directory's file system written
        // back, so that one run's dirty pages do not slow the next.
        spawnSync('sync', ['-f', work]);
        seen[which].push(await runOnce(builds[which], o.op, o.args));
      }
    }
    const sum = (which) => ({
      seconds: median(seen[which].map((x) => x.seconds)),
      call: median(seen[which].map((x) => x.call)),
      peak: Math.max(...seen[which].map((x) => x.peak)),
      written: median(seen[which].map((x) => x.written)),
      outSize: fs.statSync(target).size,
    });
    results.push({ name: o.name, before: sum('before'), after: sum('after'), raw: seen });
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}

const f = (n, d = 1) => n.toFixed(d);
const lines = [
  `Staging cost: ${runs} interleaved runs of each build, fresh process per run, the file system synced before each run, medians (peak: the highest of the runs).`,
  `Target and inputs on ${work.split('/').slice(0, 2).join('/') || '/'} (${os.type()} ${os.release()}), /dev/shm ${process.env.BINDELTA_STAGING_NS ? 'a fresh tmpfs of this run' : "the machine's"}.`,
  '',
  '| operation | build | process (s) | the call (s) | peak /dev/shm (MiB) | bytes written (MiB) |',
  '|---|---|---:|---:|---:|---:|',
];
for (const r of results) {
  for (const which of ['before', 'after']) {
    const s = r[which];
    lines.push(`| ${r.name} | ${which} | ${f(s.seconds, 2)} | ${f(s.call, 2)} | ${f(s.peak / MiB)} | ${f(s.written / MiB)} |`);
  }
}
lines.push('', 'Every run, in order (seconds of the call):', '');
for (const r of results) {
  for (const which of ['before', 'after']) lines.push(`- ${r.name}, ${which}: ${r.raw[which].map((x) => f(x.call, 2)).join(', ')}`);
}
const text = lines.join('\n') + '\n';
process.stdout.write(text);
if (out) fs.writeFileSync(out, text);
