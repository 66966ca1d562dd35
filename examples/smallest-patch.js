'use strict';
// Makes the smallest patch the module can (zstd level 19) with a checksum,
// checks that it rebuilds the new file, and shows what level 19 saved.
//
//   node examples/smallest-patch.js OLD NEW PATCH

const fs = require('node:fs');
const bindelta = require('..');

async function main([oldPath, newPath, patchPath]) {
  if (!patchPath) {
    console.error('usage: node examples/smallest-patch.js OLD NEW PATCH');
    return 2;
  }
  const started = performance.now();
  await bindelta.diff(oldPath, newPath, `${patchPath}.3`);
  const atDefault = performance.now();
  await bindelta.diff(oldPath, newPath, patchPath, { level: 19, checksum: true });
  const at19 = performance.now();
  if (!(await bindelta.verifyPatch(oldPath, newPath, patchPath))) throw new Error('the patch does not verify');
  const small = fs.statSync(patchPath).size;
  const usual = fs.statSync(`${patchPath}.3`).size;
  fs.rmSync(`${patchPath}.3`);
  console.log(`level 19: ${small} bytes in ${((at19 - atDefault) / 1000).toFixed(1)} s; `
    + `level 3: ${usual} bytes in ${((atDefault - started) / 1000).toFixed(1)} s `
    + `(${(100 - (100 * small) / usual).toFixed(1)} % smaller)`);
  return 0;
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; });
