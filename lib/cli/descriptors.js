'use strict';

// Output paths that lead into /proc: /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N are links to a descriptor of the process that opens them.
// Replacing one by a finished file destroys the system's link, and the file
// system there takes no temporary file, so such a path is never handed to
// the module as an output.

const fs = require('node:fs');
const path = require('node:path');

const PROC_SUPER_MAGIC = 0x9fa0;
// As many links as the kernel follows in one lookup.
const MAX_LINKS = 40;

function onProcfs(dir) {
  try {
    return fs.statfsSync(dir).type === PROC_SUPER_MAGIC;
  } catch {
    return false;
  }
}

// Follows `file` through its symbolic links, one at a time, up to the first
// entry whose directory is on procfs. Returns null for a path that ends
// elsewhere (or cannot be followed: the module reports it), else
// { descriptor }: the descriptor number when the entry is one of this
// process's descriptor links (/proc/PID/fd/N, /proc/PID/task/TID/fd/N with
// PID this process), null for anything else in /proc.
function procEntry(file) {
  let current = path.resolve(file);
  for (let links = 0; links <= MAX_LINKS; links++) {
    let dir;
    try {
      dir = fs.realpathSync(path.dirname(current));
    } catch {
      return null;
    }
    const entry = path.join(dir, path.basename(current));
    if (onProcfs(dir)) {
      const owner = /\/(\d+)(?:\/task\/\d+)?\/fd$/.exec(dir);
      const ours = owner !== null && Number(owner[1]) === process.pid && /^\d+$/.test(path.basename(entry));
      return { descriptor: ours ? Number(path.basename(entry)) : null };
    }
    let target;
    try {
      target = fs.readlinkSync(entry);
    } catch {
      return null; // Not a link, or not there: an ordinary output.
    }
    current = path.resolve(dir, target);
  }
  return null;
}

// Whether an output operand means standard output: - itself, or a path that
// leads to descriptor 1 of this process. Any other path into /proc gets
// `refuse(file)` thrown.
function isStandardOutput(file, refuse) {
  if (file === '-') return true;
  const entry = procEntry(file);
  if (entry === null) return false;
  if (entry.descriptor === 1) return true;
  throw refuse(file);
}

module.exports = { isStandardOutput };
