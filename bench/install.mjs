// How long `npm install` of the packed tarball takes into an empty project:
// with the prebuilt binary, and with a build from source
// (BINDELTA_BUILD_FROM_SOURCE=1). Packs the checkout once, then runs the
// installs interleaved and prints the median of each; npm's cache serves the
// dependencies, so the network plays no part after the first round.
//
//   node bench/install.mjs [--rounds N] [--tarball LABEL=PATH ...]
//
// --tarball adds another tarball to the rounds, installed as it is (for
// instance one packed from an earlier commit). Builds use
// CMAKE_BUILD_PARALLEL_LEVEL, 6 unless set.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
let rounds = 5;
const extra = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--rounds') rounds = Number(args[++i]);
  else if (args[i] === '--tarball') {
    const [label, file] = args[++i].split('=');
    extra.push({ label, tarball: path.resolve(file), env: {} });
  } else {
    console.error(`usage: node bench/install.mjs [--rounds N] [--tarball LABEL=PATH ...]`);
    process.exit(2);
  }
}

const env = { ...process.env, CMAKE_BUILD_PARALLEL_LEVEL: process.env.CMAKE_BUILD_PARALLEL_LEVEL || '6' };
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-install-bench-'));

function run(command, argv, options) {
  const start = process.hrtime.bigint();
  const r = spawnSync(command, argv, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r.error || r.status !== 0) {
    throw new Error(`${command} ${argv.join(' ')} failed\n${r.stdout}\n${r.stderr}${r.error || ''}`);
  }
  return { seconds, stdout: r.stdout };
}

try {
  const pack = run('npm', ['pack', '--json', '--pack-destination', work], { cwd: ROOT, env });
  const tarball = path.join(work, JSON.parse(pack.stdout)[0].filename);
  console.log(`npm pack (with the prebuilt build): ${pack.seconds.toFixed(2)} s`);

  const kinds = [
    { label: 'prebuilt binary', tarball, env: {} },
    { label: 'from source', tarball, env: { BINDELTA_BUILD_FROM_SOURCE: '1' } },
    ...extra,
  ];
  const times = kinds.map(() => []);
  let n = 0;
  for (let round = 0; round < rounds; round++) {
    kinds.forEach((kind, k) => {
      const app = path.join(work, `app${n++}`);
      fs.mkdirSync(app);
      fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "private": true }\n');
      const r = run('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', kind.tarball],
        { cwd: app, env: { ...env, ...kind.env } });
      times[k].push(r.seconds);
      fs.rmSync(app, { recursive: true, force: true });
    });
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`npm install of the tarball, median of ${rounds} interleaved rounds:`);
  kinds.forEach((kind, k) => {
    console.log(`  ${kind.label.padEnd(20)} ${median(times[k]).toFixed(2)} s  ` +
      `(${times[k].map((s) => s.toFixed(2)).join(', ')})`);
  });
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
