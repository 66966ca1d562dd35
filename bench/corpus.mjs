// The benchmark corpus: pairs of (old, new) files.
//
// Real pairs are single files taken out of two published versions of an npm
// package, fetched with `npm pack` and pinned by version and by the sha256 of
// the extracted file. Synthetic pairs are generated from a seeded PRNG, so
// every machine builds the same bytes; they are pinned by sha256 as well, which
// catches an accidental change to the generator.
//
// Everything lands in bench/cache/ (git-ignored). A pair that cannot be fetched
// or does not match its pin is skipped with a message; it never aborts a run.
//
// As a script: `node bench/corpus.mjs [name ...]` prepares the named pairs (all
// by default) and prints their paths, sizes and digests.

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const CACHE_DIR = path.join(HERE, 'cache');
const PAIRS_DIR = path.join(CACHE_DIR, 'pairs');
const DOWNLOAD_DIR = path.join(CACHE_DIR, 'download');

const MiB = 1024 * 1024;

const RANDOM_PINS = {
  1: ['dbb7ab0aba32c4ad5601bf9b1b9980379a07c68c047c7bed6fdf1a7231383ba8',
    '9eb2145e10004385140f00beb42dcc611ec3d6de44e0be8313756894474f1091'],
  4: ['634e4d8706f7b3ddc77e5d45c32a9e402dda68ea3cb1e57087ef01d46728f68b',
    'ecace6ef880849f06c65afa197593f64d54348a01e4d0bcfe593b1d10409da19'],
  16: ['a559140e41c4369ff6f4eb8f9e5d736ca193c1475173ac02791533704dc7df91',
    '0155327109cf0dca9c86666f16ca77a4e4d80d5524ff3122a389f2b032e0d812'],
  64: ['5ceeddd33259d8ae3e26cbc1d364f4650d228cd6188081626fa0bd6abf9f0fe0',
    '135381b87278195a9101db3016167fbbe6f7b60c47edc0aa7bccaabc16aeed24'],
};

// kind "npm": `file` is the path inside the package tarball.
// kind "zeros" / "random": generated; see generateZeros and generateRandom.
// `quick` marks the pairs used by the smoke run; `scaling` the ones charted.
export const PAIRS = [
  {
    name: 'esbuild',
    kind: 'npm',
    title: '@esbuild/linux-x64 0.28.1 → 0.28.2, bin/esbuild (executable)',
    package: '@esbuild/linux-x64',
    file: 'package/bin/esbuild',
    old: { version: '0.28.1', sha256: '0c6588b092a2c291a72bab90659f3c9e0e25e0fe59c9ac12b4dae4d945e5548c' },
    new: { version: '0.28.2', sha256: 'e1698a3d5c6c0798fee4fd3b5cc816651f460c63d390a7a26ea4beb0b1884100' },
  },
  {
    name: 'typescript',
    kind: 'npm',
    title: 'typescript 5.8.3 → 5.9.2, lib/typescript.js (JavaScript text)',
    package: 'typescript',
    file: 'package/lib/typescript.js',
    old: { version: '5.8.3', sha256: 'dd17428736a07e1db1a138d8a14295ddb2699ba780ee15038acdd2c6da5373a0' },
    new: { version: '5.9.2', sha256: 'e5f1f6b3e82228a89873cc7b941b2465185e839c0692860f83e3e63e53f94c2b' },
  },
  {
    name: 'swc',
    kind: 'npm',
    title: '@swc/core-linux-x64-gnu 1.16.30 → 1.16.31, swc.linux-x64-gnu.node (little in common)',
    package: '@swc/core-linux-x64-gnu',
    file: 'package/swc.linux-x64-gnu.node',
    old: { version: '1.16.30', sha256: '94b9c8f8ede2cad2a69e2f2ea85e1f0f991948a8845b9dddcfcbd49b8f3c8470' },
    new: { version: '1.16.31', sha256: 'b9208e291df35a547cbf5c3d74c276d8ee108800382675d7f39fa87794770978' },
  },
  {
    name: 'bun',
    kind: 'npm',
    title: '@oven/bun-linux-x64 1.4.4 → 1.4.5, bin/bun (large executable)',
    package: '@oven/bun-linux-x64',
    file: 'package/bin/bun',
    old: { version: '1.4.4', sha256: '10702245766b225e70bbf6235fd6b47214fd94b4760d00ffaed8ab0df57ac235' },
    new: { version: '1.4.5', sha256: 'f05d28a3862f4b84395c7fa32480b835dd47482e80b7e7a49a115227f0c06083' },
    large: true,
  },
  {
    name: 'zeros32',
    kind: 'zeros',
    title: '32 MiB of zeros → the same with 16 bytes changed',
    size: 32 * MiB,
    changes: 16,
    seed: 0x2e705,
    old: { sha256: '83ee47245398adee79bd9c0a8bc57b821e92aba10f5f9ade8a5d1fae4d8c4302' },
    new: { sha256: '4f9413e6526db38161a4d49f018c6272487011c36a8390c8c3eceb562abd7899' },
    large: true,
  },
  ...[1, 4, 16, 64].map((mib) => ({
    name: `random${mib}`,
    kind: 'random',
    title: `${mib} MiB of random bytes → about 1% edited (inserts, deletes, changed bytes)`,
    size: mib * MiB,
    editFraction: 0.01,
    seed: 0x5eed0000 + mib,
    old: { sha256: RANDOM_PINS[mib][0] },
    new: { sha256: RANDOM_PINS[mib][1] },
    scaling: true,
    quick: mib <= 4,
    large: mib >= 64,
  })),
];

export function findPair(name) {
  return PAIRS.find((p) => p.name === name);
}

export function sha256File(file) {
  const hash = createHash('sha256');
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.allocUnsafe(4 * MiB);
    for (;;) {
      const n = fs.readSync(fd, buf, 0, buf.length, null);
      if (n === 0) break;
      hash.update(n === buf.length ? buf : buf.subarray(0, n));
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

// ---------------------------------------------------------------------------
// Seeded PRNG: xoshiro128** seeded through splitmix32. Small, fast in 32-bit
// integer arithmetic, and fixed here so the synthetic pairs never drift.

export class Prng {
  constructor(seed) {
    let s = seed >>> 0;
    const next = () => {
      s = (s + 0x9e3779b9) >>> 0;
      let z = s;
      z = Math.imul(z ^ (z >>> 16), 0x85ebca6b) >>> 0;
      z = Math.imul(z ^ (z >>> 13), 0xc2b2ae35) >>> 0;
      return (z ^ (z >>> 16)) >>> 0;
    };
    this.s = new Uint32Array([next(), next(), next(), next()]);
  }

  u32() {
    const s = this.s;
    const result = Math.imul(rotl(Math.imul(s[1], 5) >>> 0, 7), 9) >>> 0;
    const t = (s[1] << 9) >>> 0;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 11);
    return result;
  }

  // Uniform integer in [0, n) for n up to 2^32 (the bias is negligible here).
  below(n) {
    return Math.floor((this.u32() / 0x100000000) * n);
  }

  fill(bytes) {
    const words = Math.floor(bytes.length / 4);
    const view = new Uint32Array(bytes.buffer, bytes.byteOffset, words);
    for (let i = 0; i < words; i++) view[i] = this.u32();
    for (let i = words * 4; i < bytes.length; i++) bytes[i] = this.u32() & 0xff;
    return bytes;
  }
}

function rotl(x, k) {
  return ((x << k) | (x >>> (32 - k))) >>> 0;
}

// ---------------------------------------------------------------------------
// Synthetic pairs.

function generateZeros(pair) {
  const old = Buffer.alloc(pair.size);
  const next = Buffer.alloc(pair.size);
  const rng = new Prng(pair.seed);
  let changed = 0;
  while (changed < pair.changes) {
    const at = rng.below(pair.size);
    if (next[at] !== 0) continue;
    next[at] = 1 + rng.below(255);
    changed++;
  }
  return { old, new: next };
}

// About editFraction of the old bytes are touched by edits of 1 to 64 bytes,
// spread uniformly: a third change bytes in place, a third insert fresh bytes,
// a third delete.
function generateRandom(pair) {
  const rng = new Prng(pair.seed);
  const old = rng.fill(Buffer.allocUnsafe(pair.size));
  const maxLen = 64;
  const count = Math.round((pair.size * pair.editFraction) / ((maxLen + 1) / 2));
  const edits = [];
  for (let i = 0; i < count; i++) {
    edits.push({ at: rng.below(pair.size), kind: rng.below(3), len: 1 + rng.below(maxLen) });
  }
  edits.sort((a, b) => a.at - b.at);

  const parts = [];
  let pos = 0;
  for (const e of edits) {
    if (e.at < pos) continue; // overlaps the previous edit
    parts.push(old.subarray(pos, e.at));
    pos = e.at;
    if (e.kind === 0) {
      // change: every byte gets a different value
      const len = Math.min(e.len, pair.size - pos);
      const bytes = Buffer.allocUnsafe(len);
      for (let i = 0; i < len; i++) bytes[i] = old[pos + i] ^ (1 + rng.below(255));
      parts.push(bytes);
      pos += len;
    } else if (e.kind === 1) {
      parts.push(rng.fill(Buffer.allocUnsafe(e.len)));
    } else {
      pos = Math.min(pos + e.len, pair.size);
    }
  }
  parts.push(old.subarray(pos));
  return { old, new: Buffer.concat(parts) };
}

// ---------------------------------------------------------------------------
// npm pairs.

// Fetches one package version and extracts `file` to `dest`. Returns null on
// success or a one-line reason.
function fetchFromNpm(pkg, version, file, dest) {
  const wanted = `${pkg}@${version}`;
  const dir = fs.mkdtempSync(path.join(DOWNLOAD_DIR, 'fetch-'));
  try {
    const pack = spawnSync(
      'npm',
      ['pack', wanted, '--json', '--ignore-scripts', '--pack-destination', dir,
        '--fetch-timeout=60000', '--fetch-retries=1', '--loglevel=error'],
      { cwd: dir, encoding: 'utf8', timeout: 600_000 },
    );
    if (pack.error) return `cannot run npm pack ${wanted}: ${pack.error.message}`;
    if (pack.status !== 0) {
      const lines = (pack.stderr || '').trim().split('\n').filter((l) => l.trim());
      const hint = lines.find((l) => /E[A-Z]{3,}|network|fetch|404/i.test(l)) ?? lines.at(-1) ?? '';
      return `npm pack ${wanted} failed (registry unreachable or package missing): ${hint.trim()}`;
    }
    let tarball;
    try {
      tarball = path.join(dir, JSON.parse(pack.stdout)[0].filename);
    } catch {
      return `npm pack ${wanted} gave no tarball name`;
    }
    const untar = spawnSync('tar', ['-xzf', tarball, '-C', dir, file], { encoding: 'utf8' });
    if (untar.status !== 0) return `cannot extract ${file} from ${wanted}: ${untar.stderr.trim()}`;
    fs.renameSync(path.join(dir, file), dest);
    return null;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------

function checkPin(side, file, label, log) {
  const digest = sha256File(file);
  if (side.sha256 === null) {
    log(`  ${label}: no pinned sha256 yet; computed ${digest}`);
    return { ok: true, digest };
  }
  return { ok: digest === side.sha256, digest };
}

// Makes sure both files of a pair are in the cache and match their pins.
// Returns { ok: true, oldPath, newPath, oldSize, newSize, oldSha256, newSha256 }
// or { ok: false, reason }.
export function preparePair(pair, { log = (m) => console.error(m) } = {}) {
  const dir = path.join(PAIRS_DIR, pair.name);
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(DOWNLOAD_DIR, { recursive: true });
  const files = { old: path.join(dir, 'old'), new: path.join(dir, 'new') };
  const digests = {};

  if (pair.kind !== 'npm') {
    const cached = ['old', 'new'].every(
      (s) => fs.existsSync(files[s]) && pair[s].sha256 !== null && sha256File(files[s]) === pair[s].sha256,
    );
    if (cached) {
      digests.old = pair.old.sha256;
      digests.new = pair.new.sha256;
    } else {
      log(`generating ${pair.name} (${pair.title})`);
      const made = pair.kind === 'zeros' ? generateZeros(pair) : generateRandom(pair);
      for (const s of ['old', 'new']) {
        const tmp = `${files[s]}.tmp`;
        fs.writeFileSync(tmp, made[s]);
        fs.renameSync(tmp, files[s]);
        const pin = checkPin(pair[s], files[s], `${pair.name} ${s}`, log);
        if (!pin.ok) {
          return { ok: false, reason: `generated ${s} file has sha256 ${pin.digest}, expected ${pair[s].sha256}: the generator changed` };
        }
        digests[s] = pin.digest;
      }
    }
  } else {
    for (const s of ['old', 'new']) {
      const side = pair[s];
      const label = `${pair.package}@${side.version} ${pair.file}`;
      if (fs.existsSync(files[s])) {
        const pin = checkPin(side, files[s], label, log);
        if (pin.ok) {
          digests[s] = pin.digest;
          continue;
        }
        log(`  ${label}: cached copy has sha256 ${pin.digest}, expected ${side.sha256}; fetching again`);
        fs.rmSync(files[s]);
      }
      log(`fetching ${pair.package}@${side.version} (npm pack)`);
      const failure = fetchFromNpm(pair.package, side.version, pair.file, files[s]);
      if (failure) return { ok: false, reason: failure };
      const pin = checkPin(side, files[s], label, log);
      if (!pin.ok) {
        fs.rmSync(files[s]);
        return { ok: false, reason: `${label} has sha256 ${pin.digest}, expected ${side.sha256}` };
      }
      digests[s] = pin.digest;
    }
  }

  return {
    ok: true,
    oldPath: files.old,
    newPath: files.new,
    oldSize: fs.statSync(files.old).size,
    newSize: fs.statSync(files.new).size,
    oldSha256: digests.old,
    newSha256: digests.new,
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const names = process.argv.slice(2);
  const unknown = names.filter((n) => !findPair(n));
  if (unknown.length) {
    console.error(`unknown pair(s): ${unknown.join(', ')}; known: ${PAIRS.map((p) => p.name).join(', ')}`);
    process.exit(2);
  }
  const chosen = names.length ? names.map(findPair) : PAIRS;
  let failed = 0;
  for (const pair of chosen) {
    const r = preparePair(pair);
    if (!r.ok) {
      failed++;
      console.log(`${pair.name}: skipped: ${r.reason}`);
      continue;
    }
    console.log(`${pair.name}: old ${r.oldSize} bytes sha256 ${r.oldSha256}`);
    console.log(`${' '.repeat(pair.name.length)}  new ${r.newSize} bytes sha256 ${r.newSha256}`);
  }
  process.exit(failed ? 1 : 0);
}
