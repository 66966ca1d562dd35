'use strict';
// Shared helpers for the JavaScript tests: scratch directories that remove
// themselves, and a look at the temporary directories the module writes into.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function scratchDir(t, prefix = 'bindelta-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The directories where output is staged before it is moved into place.
function tempDirs() {
  const dirs = [];
  if (fs.existsSync('/dev/shm')) dirs.push('/dev/shm');
  dirs.push(process.env.TMPDIR || '/tmp');
  return dirs;
}

// Names of staged outputs for `fileName` in `dirs` (and any extra dirs).
function leftovers(fileName, extraDirs = []) {
  const found = [];
  for (const dir of [...tempDirs(), ...extraDirs]) {
    for (const name of fs.readdirSync(dir)) {
      if (name.startsWith('bsdiff_' + fileName)) found.push(path.join(dir, name));
    }
  }
  return found;
}

// Deterministic pseudo-random bytes (xorshift32).
function random(seed, size) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

module.exports = { scratchDir, tempDirs, leftovers, random };
