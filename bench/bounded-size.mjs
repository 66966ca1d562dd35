// The bounded search forced by a memory limit just below the full index's
// need (5 x the old file's size; at least the bounded search's own need),
// against the full index, on every prepared pair: patch sizes, times and
// whether the patch rebuilds the new file. Pairs too small for the bounded
// search's fixed buffers (about 26 MiB) keep the full index under any limit
// the bounded search fits in; they are listed as such.
//
//   node bench/bounded-size.mjs [--pairs a,b] [--out FILE]
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const bindelta = require(path.resolve(here, '..'));
const arg = (name, fallback) => { const at = process.argv.indexOf(`--${name}`); return at < 0 ? fallback : process.argv[at + 1]; };
const pairsDir = path.join(here, 'cache', 'pairs');
const pairs = arg('pairs', fs.readdirSync(pairsDir).sort().join(',')).split(',');
const out = arg('out', null);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bigdiff-size-'));
const MiB = 2 ** 20;

async function run(oldPath, newPath, memoryLimit) {
  const patch = path.join(tmp, 'p');
  const rebuilt = path.join(tmp, 'r');
  const phases = new Set();
  const t0 = process.hrtime.bigint();
  await bindelta.diff(oldPath, newPath, patch, { memoryLimit, onProgress: ({ phase }) => phases.add(phase) });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  bindelta.patchSync(oldPath, rebuilt, patch);
  const exact = fs.readFileSync(rebuilt).equals(fs.readFileSync(newPath));
  const size = fs.statSync(patch).size;
  fs.rmSync(patch);
  fs.rmSync(rebuilt);
  return { seconds, size, exact, bounded: phases.has('blocks') };
}

const rows = [];
try {
  for (const name of pairs) {
    const oldPath = path.join(pairsDir, name, 'old');
    const newPath = path.join(pairsDir, name, 'new');
    const oldSize = fs.statSync(oldPath).size;
    const limit = Math.max(5 * oldSize, oldSize + 26 * MiB);
    const full = await run(oldPath, newPath, undefined);
    const forced = await run(oldPath, newPath, limit);
    rows.push({ name, oldSize, limit, full, forced });
    console.log(name, JSON.stringify({ full, forced }));
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}

const lines = [
  '# The bounded search forced by a memory limit, against the full index',
  '',
  `${new Date().toISOString().slice(0, 10)}, \`node bench/bounded-size.mjs\`, ${os.cpus().length} shared cores; patches zstd level 3.`,
  'The limit is 5 times the old file (the full index needs about 5.1 times), or the old file plus 26 MiB where that is more.',
  '',
  '| pair | old file | limit | full index: patch, time | bounded search: patch, time | size ratio | rebuilt |',
  '|---|--:|--:|--:|--:|--:|---|',
  ...rows.map((r) => `| ${r.name} | ${(r.oldSize / MiB).toFixed(1)} MiB | ${(r.limit / MiB).toFixed(0)} MiB | ` +
    `${r.full.size.toLocaleString('en')}, ${r.full.seconds.toFixed(2)} s | ` +
    (r.forced.bounded ? `${r.forced.size.toLocaleString('en')}, ${r.forced.seconds.toFixed(2)} s | ${(r.forced.size / r.full.size).toFixed(2)}x` :
      'not taken: the full index fits | -') + ` | ${r.full.exact && r.forced.exact ? 'exact' : 'DIFFERS'} |`),
  '',
];
console.log(lines.join('\n'));
if (out) fs.writeFileSync(out, lines.join('\n'));
