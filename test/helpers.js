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

function expectError(fn, code, message) {
  let caught;
  try {
    fn();
  } catch (e) {
    caught = e;
  }
  if (!caught) throw new Error('expected a throw');
  if (caught.code !== code || (message !== undefined && caught.message !== message)) {
    throw new Error(`expected ${code} "${message}", got ${caught.code} "${caught.message}"`);
  }
  return caught;
}

module.exports = { scratchDir, tempDirs, leftovers, expectError };
