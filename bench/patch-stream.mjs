// What applying a patch as it arrives costs beside patching from a file: for
// each pair and format, patch() of the patch file and createPatchStream fed
// the same file in pieces of 64 KiB, each in a fresh process, interleaved;
// medians of the time and of the peak resident memory. Checks that both
// give the new file.
//
//   node bench/patch-stream.mjs [--pairs esbuild,typescript,bun] [--runs N]

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { arg, DEFAULT_MODULE } from './tools.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CHILD = path.join(HERE, 'patch-stream-child.cjs');
const bindelta = createRequire(import.meta.url)('..');
const pairs = arg('--pairs', 'esbuild,typescript,bun').split(',');
const runs = Number(arg('--runs', '5'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-patch-stream-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const rows = [];
try {
  for (const name of pairs) {
    const dir = path.join(HERE, 'cache', 'pairs', name);
    const [o, n] = [path.join(dir, 'old'), path.join(dir, 'new')];
    const newer = fs.readFileSync(n);
    for (const format of [1, 2]) {
      const p = path.join(work, `${name}.${format}.patch`);
      await bindelta.diff(o, n, p, { format });
      const t = { file: [], stream: [] };
      const rss = { file: [], stream: [] };
      let same = true;
      for (let r = 0; r < runs; r++) {
        for (const form of ['file', 'stream']) {
          const out = path.join(work, 'out');
          const child = spawnSync(process.execPath, [CHILD, DEFAULT_MODULE, form, o, out, p], { encoding: 'utf8' });
          if (child.status !== 0) throw new Error(`${name} ${form}: ${child.stderr}`);
          const { ms, maxRssKiB } = JSON.parse(child.stdout);
          t[form].push(ms);
          rss[form].push(maxRssKiB);
          same &&= fs.readFileSync(out).equals(newer);
          fs.rmSync(out);
        }
      }
      rows.push({ name, format, patch: fs.statSync(p).size, size: newer.length, same,
        fileMs: median(t.file), streamMs: median(t.stream), fileRss: median(rss.file), streamRss: median(rss.stream) });
    }
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}

const mib = (kib) => (kib / 1024).toFixed(0);
console.log(`median of ${runs} interleaved runs, each in a fresh process; peak RSS includes Node's baseline`);
console.log('| pair | format | patch | new | patch() ms | stream ms | patch() peak RSS | stream peak RSS | same bytes |');
console.log('|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.name} | ${r.format} | ${(r.patch / 1024).toFixed(0)} KiB | ${(r.size / 1048576).toFixed(1)} MiB | ` +
    `${r.fileMs.toFixed(0)} | ${r.streamMs.toFixed(0)} | ${mib(r.fileRss)} MiB | ${mib(r.streamRss)} MiB | ${r.same ? 'yes' : 'NO'} |`);
}
