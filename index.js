'use strict';
// The native module's exports object, from a local build (build/Release)
// when there is one, otherwise the prebuilt binary for this platform from
// prebuilds/, with createPatchStream (lib/patch_stream.js) added after its
// own exports.
const fs = require('node:fs');
const path = require('node:path');

// A checkout has the set-up script; an installed package does not.
const inCheckout = fs.existsSync(path.join(__dirname, 'scripts', 'setup.js'));
const setUp = `run \`npm run setup\` in ${__dirname}`;
const build = 'npx bindelta-build';

let file;
try {
  file = require('node-gyp-build').path(__dirname);
} catch (err) {
  throw new Error('bindelta: the native module is not built and no prebuilt binary fits ' +
    `${process.platform}-${process.arch}; to build it, ` +
    (inCheckout ? setUp : `run \`${build}\` in your project (a build from source needs CMake, ` +
      'a C++20 compiler, the static zstd library and the npm packages cmake-js and node-api-headers; ' +
      'it names what is missing)') + '.', { cause: err });
}
let native;
try {
  native = require(file);
} catch (err) {
  throw new Error(`bindelta: the native module ${file} cannot be loaded (${err.message}); ` +
    `to build it from source, ${inCheckout ? setUp : `run \`${build}\` in your project`}.`,
  { cause: err });
}
native.createPatchStream = require('./lib/patch_stream').makeCreatePatchStream(native);
module.exports = native;
