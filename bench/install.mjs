// How long `npm install` of the packed tarball takes into an empty project,
// and how many packages it brings: the install as it is (the prebuilt
// binary), and a build from source (the tarball with the build's npm
// packages, then `npx bindelta-build`). Packs the checkout once, then runs
// the installs interleaved and prints the median of each; npm's cache serves
// the dependencies, so the network plays no part after the first round.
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
    extra.push({ label, tarball: path.resolve(file), env: {}, add: [] });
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

  const { peerDependencies } = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  const kinds = [
    { label: 'prebuilt binary', tarball, env: {}, add: [] },
    {
      label: 'from source', tarball, env: {}, build: true,
      add: Object.entries(peerDependencies).map(([name, range]) => `${name}@${range}`),
    },
    ...extra,
  ];
  const sizes = kinds.map(() => null);
  const times = kinds.map(() => []);
  let n = 0;
  for (let round = 0; round < rounds; round++) {
    kinds.forEach((kind, k) => {
      const app = path.join(work, `app${n++}`);
      fs.mkdirSync(app);
      fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "private": true }\n');
      const r = run('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', kind.tarball, ...kind.add],
        { cwd: app, env: { ...env, ...kind.env } });
      const built = kind.build ? run('npx', ['bindelta-build'], { cwd: app, env: { ...env, ...kind.env } }).seconds : 0;
      times[k].push(r.seconds + built);
      const lock = JSON.parse(fs.readFileSync(path.join(app, 'package-lock.json'), 'utf8'));
      const du = spawnSync('du', ['-sb', path.join(app, 'node_modules')], { encoding: 'utf8' }).stdout;
      sizes[k] = `${Object.keys(lock.packages).filter(Boolean).length} packages, ${(parseInt(du, 10) / 1e6).toFixed(1)} MB`;
      fs.rmSync(app, { recursive: true, force: true });
    });
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`npm install of the tarball, median of ${rounds} interleaved rounds:`);
  kinds.forEach((kind, k) => {
    console.log(`  ${kind.label.padEnd(20)} ${median(times[k]).toFixed(2)} s  ${sizes[k]}  ` +
      `(${times[k].map((s) => s.toFixed(2)).join(', ')})`);
  });
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
