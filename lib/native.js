'use strict';
// The native module, loaded once: a local build (build/Release) when there
// is one, otherwise the prebuilt binary for this platform from prebuilds/.
// Its exports are the plain entries behind lib/api.js; callers never see
// them.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
// A checkout has the set-up script; an installed package does not.
const inCheckout = fs.existsSync(path.join(root, 'scripts', 'setup.js'));
const setUp = `run \`npm run setup\` in ${root}`;
const build = 'npx bindelta-build';

let file;
try {
  file = require('node-gyp-build').path(root);
} catch (err) {
  throw new Error('bindelta: the native module is not built and no prebuilt binary fits ' +
    `${process.platform}-${process.arch}; to build it, ` +
    (inCheckout ? setUp : `run \`${build}\` in your project (a build from source needs CMake, ` +
      'a C++20 compiler, the static zstd library and the npm packages cmake-js and node-api-headers; ' +
      'it names what is missing)') + '.', { cause: err });
}
try {
  module.exports = require(file);
} catch (err) {
  throw new Error(`bindelta: the native module ${file} cannot be loaded (${err.message}); ` +
    `to build it from source, ${inCheckout ? setUp : `run \`${build}\` in your project`}.`,
  { cause: err });
}
