'use strict';
// Worker thread of pool.mjs's terminate figure: starts a diff of OLD and NEW
// into PATCH without waiting for it and posts "started"; pool.mjs then
// terminates it while the diff runs:
//
//   new Worker(file, { argv: [MODULE, OLD, NEW, PATCH] })   (MODULE: the package directory)
const [entry, oldPath, newPath, patchPath] = process.argv.slice(2);
require(entry).diff(oldPath, newPath, patchPath);
require('node:worker_threads').parentPort.postMessage('started');
