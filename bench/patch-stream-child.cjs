'use strict';
// One patch in a process of its own, so that its peak resident memory is the
// call's (plus Node's baseline): `file` is patch(OLD, NEW, PATCH), `stream`
// feeds PATCH through createPatchStream(OLD, NEW) in pieces of 64 KiB, as a
// download would arrive. Prints { ms, maxRssKiB } as JSON.
//
//   node bench/patch-stream-child.cjs MODULE file|stream OLD NEW PATCH
const fs = require('node:fs');
const { pipeline } = require('node:stream/promises');

const [modulePath, form, oldPath, newPath, patchPath] = process.argv.slice(2);
const bindelta = require(modulePath);
const start = process.hrtime.bigint();
const work = form === 'file'
  ? bindelta.patch(oldPath, newPath, patchPath)
  : pipeline(fs.createReadStream(patchPath, { highWaterMark: 65536 }), bindelta.createPatchStream(oldPath, newPath));
work.then(() => {
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(`${JSON.stringify({ ms, maxRssKiB: process.resourceUsage().maxRSS })}\n`);
}, (err) => {
  process.stderr.write(`${err.message}\n`);
  process.exitCode = 1;
});
