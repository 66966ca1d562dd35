#!/usr/bin/env node
'use strict';
// The package's install step. A prebuilt binary in prebuilds/ that fits this
// platform and loads is used as it is, and nothing is compiled. Otherwise, or
// when a build from source is asked for (BINDELTA_BUILD_FROM_SOURCE=1 in the
// environment, or npm's `--build-from-source`), the native module is built
// with cmake-js, after a check that names any missing tool or library before
// CMake runs.
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { missing } = require('./prerequisites');
const { report } = require('./preflight');

const ROOT = path.join(__dirname, '..');

function fromSourceAsked() {
  return ['BINDELTA_BUILD_FROM_SOURCE', 'npm_config_build_from_source'].some((name) => {
    const value = process.env[name];
    return Boolean(value) && value !== 'false' && value !== '0';
  });
}

// The prebuilt binary that fits, loaded in a child process so that a binary
// which fails to load (an older C library, say) only means a build here.
function loadablePrebuilt() {
  const probe = `
    process.env.PREBUILDS_ONLY = '1';
    const file = require('node-gyp-build').path(process.argv[1]);
    require(file);
    process.stdout.write(file);`;
  const r = spawnSync(process.execPath, ['-e', probe, ROOT], { cwd: ROOT, encoding: 'utf8' });
  return r.status === 0 ? r.stdout : null;
}

if (!fromSourceAsked()) {
  const prebuilt = loadablePrebuilt();
  if (prebuilt) {
    console.log(`bindelta: using the prebuilt binary ${path.relative(ROOT, prebuilt)}`);
    process.exit(0);
  }
}

const absent = missing(['build']);
if (absent.length) {
  console.error(report(absent));
  process.exit(1);
}

const env = { ...process.env };
// cmake-js leaves make to one job unless told otherwise.
env.CMAKE_BUILD_PARALLEL_LEVEL ||= String(require('node:os').availableParallelism());
const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
const r = spawnSync(process.execPath, [cmakeJs, 'compile', '--target', 'bindelta_addon'],
  { cwd: ROOT, stdio: 'inherit', env });
process.exit(r.status === null ? 1 : r.status);
