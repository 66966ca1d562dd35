// The big-file benchmark: a pair of several GiB made from a real pair, the
// diff within a memory limit (the bounded search), its patch checked by a
// streaming applier, beside xdelta3 and HDiffPatch's -s mode on the same
// pair. The pair is generated under --dir and deleted at the end unless
// --keep is given.
//
// The pair: `--copies` segments (60 by default); segment k of the old file
// is the source pair's old file with every byte plus 37 k (mod 256), so
// that no two segments are alike, and segment k of the new file is the
// source's new file under the same shift, with edits of its own every 64 KiB
// to 1 MiB (seeded): a run of 1 to 16 changed bytes, an insertion of 1 to
// 512 random bytes, or a deletion of 1 to 512 bytes, a third each.
//
//   node bench/bigfile.mjs [--src bun] [--copies 60] [--dir /tmp/bigdiff-bench]
//       [--limit 1073741824] [--tools bindelta,xdelta3,hdiffz] [--keep] [--cpus LIST] [--out FILE]
//
// --cpus runs every tool under `taskset -c LIST` (for example 4-7), so that
// a run on a shared machine takes only those processors.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');

function arg(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  return process.argv[at + 1];
}
const flag = (name) => process.argv.includes(`--${name}`);

const src = arg('src', 'bun');
const copies = Number(arg('copies', '60'));
const dir = arg('dir', path.join(os.tmpdir(), 'bigdiff-bench'));
const limit = Number(arg('limit', String(2 ** 30)));
const tools = arg('tools', 'bindelta,xdelta3,hdiffz').split(',');
const out = arg('out', null);
const keep = flag('keep');
const cpus = arg('cpus', null);

// A small seeded generator (xorshift32).
function random(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s;
  };
}

function shifted(data, k) {
  const outBytes = Buffer.allocUnsafe(data.length);
  const add = (37 * k) & 255;
  for (let i = 0; i < data.length; i++) outBytes[i] = (data[i] + add) & 255;
  return outBytes;
}

// The new segment with its edits; also counts them.
function edited(data, rand, counts) {
  const parts = [];
  let at = 0;
  for (;;) {
    const next = at + 65536 + (rand() % (1 << 20));
    if (next >= data.length) break;
    parts.push(data.subarray(at, next));
    const kind = rand() % 3;
    if (kind === 0) {
      const n = 1 + (rand() % 16);
      const bytes = Buffer.from(data.subarray(next, next + n));
      for (let i = 0; i < bytes.length; i++) bytes[i] ^= 1 + (rand() % 255);
      parts.push(bytes);
      at = next + bytes.length;
      counts.changed++;
    } else if (kind === 1) {
      const n = 1 + (rand() % 512);
      const bytes = Buffer.allocUnsafe(n);
      for (let i = 0; i < n; i++) bytes[i] = rand() & 255;
      parts.push(bytes);
      at = next;
      counts.inserted++;
    } else {
      at = Math.min(data.length, next + 1 + (rand() % 512));
      counts.deleted++;
    }
  }
  parts.push(data.subarray(at));
  return Buffer.concat(parts);
}

function generate(oldPath, newPath) {
  const pair = path.join(root, 'bench', 'cache', 'pairs', src);
  const oldSrc = fs.readFileSync(path.join(pair, 'old'));
  const newSrc = fs.readFileSync(path.join(pair, 'new'));
  const counts = { changed: 0, inserted: 0, deleted: 0 };
  const rand = random(31);
  const o = fs.openSync(oldPath, 'w');
  const n = fs.openSync(newPath, 'w');
  for (let k = 0; k < copies; k++) {
    fs.writeSync(o, shifted(oldSrc, k));
    fs.writeSync(n, edited(shifted(newSrc, k), rand, counts));
  }
  fs.closeSync(o);
  fs.closeSync(n);
  return counts;
}

// Runs `cmd` under GNU time: seconds and peak resident KiB.
function timed(cmd, args) {
  const pinned = cpus ? ['taskset', '-c', cpus, cmd, ...args] : [cmd, ...args];
  const r = spawnSync('/usr/bin/time', ['-f', '%e %M', ...pinned], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const lines = r.stderr.trim().split('\n');
  const [seconds, kib] = lines[lines.length - 1].split(' ').map(Number);
  return { status: r.status, seconds, peakMiB: kib / 1024, stdout: r.stdout, stderr: r.stderr };
}

const MiB = 2 ** 20;
fs.mkdirSync(dir, { recursive: true });
const oldPath = path.join(dir, 'old');
const newPath = path.join(dir, 'new');
const t0 = Date.now();
const counts = fs.existsSync(oldPath) && fs.existsSync(newPath) ? null : generate(oldPath, newPath);
const genSeconds = (Date.now() - t0) / 1000;
const oldSize = fs.statSync(oldPath).size;
const newSize = fs.statSync(newPath).size;
console.log(`pair: old ${(oldSize / 2 ** 30).toFixed(2)} GiB, new ${(newSize / 2 ** 30).toFixed(2)} GiB` +
  (counts ? `, edits ${JSON.stringify(counts)}, made in ${genSeconds.toFixed(0)} s` : ' (kept from before)'));

const rows = [];
const child = path.join(here, 'bigfile-child.cjs');
try {
  if (tools.includes('bindelta')) {
    const patch = path.join(dir, 'bindelta.patch');
    const r = timed(process.execPath, [child, root, oldPath, newPath, patch, String(limit)]);
    if (r.status !== 0) throw new Error(`bindelta failed: ${r.stderr}`);
    const info = JSON.parse(r.stdout);
    const check = spawnSync('sh', ['-c', `zstd -dc '${patch}' | '${process.execPath}' '${path.join(here, 'stream-check.cjs')}' '${oldPath}' '${newPath}'`],
      { encoding: 'utf8' });
    rows.push({ tool: `bindelta, memoryLimit ${limit / MiB} MiB`, seconds: info.seconds, peakMiB: r.peakMiB,
      nodeMiB: info.baseRssMiB, size: fs.statSync(patch).size, rebuilt: check.stdout.trim() || check.stderr.trim(),
      note: `phases ${info.phases.join(', ')}; longest wait between progress reports ${info.maxGapMs} ms; ` +
        `per phase ${Object.entries(info.phaseSeconds).map(([k, v]) => `${k} ${v.toFixed(1)} s`).join(', ')}` });
    // The patch applied by the command-line tool, its peak beside that of
    // the same tool doing nothing, and the output compared with the new file.
    const bin = path.join(root, 'bin', 'bindelta.js');
    const rebuiltPath = path.join(dir, 'rebuilt');
    const idle = timed(process.execPath, [bin, '--version']);
    const applied = timed(process.execPath, [bin, 'patch', '-f', oldPath, rebuiltPath, patch]);
    const same = applied.status === 0 && spawnSync('cmp', ['-s', rebuiltPath, newPath]).status === 0;
    rows.push({ tool: 'bindelta patch (the command-line tool)', seconds: applied.seconds, peakMiB: applied.peakMiB,
      nodeMiB: idle.peakMiB, size: NaN, rebuilt: applied.status !== 0 ? applied.stderr.trim() : same ? 'exact' : 'DIFFERS',
      note: `${(newSize / 1e6 / applied.seconds).toFixed(0)} MB/s of new data` });
    fs.rmSync(rebuiltPath, { force: true });
    fs.rmSync(patch);
  }
  if (tools.includes('xdelta3')) {
    const patch = path.join(dir, 'xdelta3.patch');
    const r = timed('xdelta3', ['-e', '-f', '-B', String(limit), '-s', oldPath, newPath, patch]);
    rows.push({ tool: `xdelta3 -e -B ${limit}`, seconds: r.seconds, peakMiB: r.peakMiB,
      size: r.status === 0 ? fs.statSync(patch).size : NaN, rebuilt: 'not checked', note: r.status === 0 ? '' : r.stderr.trim() });
    fs.rmSync(patch, { force: true });
  }
  if (tools.includes('hdiffz')) {
    const patch = path.join(dir, 'hdiffz.patch');
    // Block 128: its table, 16 bytes a block, then takes about what ours does.
    // zstd level 3, as ours; without -c it writes its stream uncompressed.
    const r = timed('hdiffz', ['-s-128', '-c-zstd-3', '-f', oldPath, newPath, patch]);
    rows.push({ tool: 'hdiffz -s-128 -c-zstd-3', seconds: r.seconds, peakMiB: r.peakMiB,
      size: r.status === 0 ? fs.statSync(patch).size : NaN, rebuilt: 'not checked', note: r.status === 0 ? '' : r.stderr.trim() });
    fs.rmSync(patch, { force: true });
  }
} finally {
  if (!keep) {
    fs.rmSync(oldPath, { force: true });
    fs.rmSync(newPath, { force: true });
  }
}

const lines = [
  `# Big-file diff: ${copies} x ${src}, ${(oldSize / 2 ** 30).toFixed(2)} GiB old, ${(newSize / 2 ** 30).toFixed(2)} GiB new`,
  '',
  `${new Date().toISOString().slice(0, 10)}, ${os.cpus().length} cores shared with other work${cpus ? ` (the tools on processors ${cpus})` : ''}, ` +
    `load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} at the end, files on ${dir}.`,
  counts ? `Edits in the new file on top of the source pair's: ${counts.changed} changed runs, ${counts.inserted} insertions, ${counts.deleted} deletions.` : '',
  '',
  '| tool | time (s) | new data MB/s | peak resident (MiB) | patch (bytes) | rebuilt | notes |',
  '|---|--:|--:|--:|--:|---|---|',
  ...rows.map((r) => `| ${r.tool} | ${r.seconds.toFixed(1)} | ${(newSize / 1e6 / r.seconds).toFixed(0)} | ${r.peakMiB.toFixed(0)}${r.nodeMiB ? ` (Node alone ${r.nodeMiB.toFixed(0)})` : ''} | ${r.size.toLocaleString('en')} | ${r.rebuilt} | ${r.note} |`),
  '',
];
const text = lines.join('\n');
console.log(text);
if (out) fs.writeFileSync(out, text);
