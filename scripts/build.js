#!/usr/bin/env node
'use strict';
// Builds the native module from source into build/Release, where the loader
// looks first: `npx bindelta-build` in a project that installed the package
// (where no prebuilt binary fits, or to build one's own), `npm run build` in
// a checkout. The package has no install script: a prebuilt binary that
// fits is found where it lies, and anything else is built only when asked
// for, by this.
//
// Before CMake runs, a check names every missing tool, library and npm
// package, with the commands that install them. The build runs cmake-js and
// takes the Node-API headers from node-api-headers; a user's install brings
// neither (they are optional peer dependencies), a checkout has both.
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { missing } = require('./prerequisites');
const { report } = require('./preflight');

const ROOT = path.join(__dirname, '..');

const absent = missing(['build', 'npm']);
if (absent.length) {
  console.error(report(absent));
  process.exit(1);
}

const env = { ...process.env };
// cmake-js leaves make to one job unless told otherwise.
env.CMAKE_BUILD_PARALLEL_LEVEL ||= String(os.availableParallelism());
const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [ROOT] });
const r = spawnSync(process.execPath, [cmakeJs, 'compile', '--target', 'bindelta_addon'],
  { cwd: ROOT, stdio: 'inherit', env });
process.exit(r.status === null ? 1 : r.status);
