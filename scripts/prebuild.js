#!/usr/bin/env node
'use strict';
// Makes the prebuilt binary that `npm pack` puts into the package (run as
// `prepack`): a Release build of the addon alone in build-prebuild/,
// stripped, at prebuilds/linux-x64/bindelta.napi.glibc.node (the layout
// node-gyp-build looks for). zstd is linked in; the binary may need only the
// C library and the C++ runtime that Node.js itself is linked with, which it
// checks, and it prints the oldest glibc and libstdc++ the binary runs with.
// `--clean` (run as `postpack`) removes prebuilds/ again.
//
// libstdc++ and libgcc stay shared on purpose: every Node.js process on
// Linux has them loaded already, and linking them in would raise the oldest
// glibc the binary runs on (their archives use the newest glibc symbols of
// the build machine).
//
// On any other platform than x64 Linux with glibc it makes nothing, and the
// package builds from source wherever it is installed.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const PREBUILDS = path.join(ROOT, 'prebuilds');
const TARGET = path.join(PREBUILDS, 'linux-x64', 'bindelta.napi.glibc.node');
// The C library's parts and the C++ runtime, all of which Node.js links.
const SYSTEM_LIBRARIES = new Set(['libc.so.6', 'libm.so.6', 'ld-linux-x86-64.so.2', 'libpthread.so.0',
  'libdl.so.2', 'libstdc++.so.6', 'libgcc_s.so.1']);

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { cwd: ROOT, encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  if (r.error) throw r.error;
  if (r.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${r.status})\n${r.stdout || ''}${r.stderr || ''}`);
  }
  return r.stdout;
}

// The libraries the binary needs, and the newest glibc and libstdc++ symbol
// versions it uses.
function dependencies(file) {
  const needed = [...run('readelf', ['-d', file]).matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
  const symbols = run('objdump', ['-T', file]);
  const newest = (prefix) => [...symbols.matchAll(new RegExp(`\\b${prefix}_([0-9.]+)`, 'g'))]
    .map((m) => m[1]).reduce((best, v) => (newer(v, best) ? v : best), '0');
  const newer = (a, b) => {
    const [x, y] = [a.split('.').map(Number), b.split('.').map(Number)];
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
      if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
    }
    return false;
  };
  return { needed, glibc: newest('GLIBC'), glibcxx: newest('GLIBCXX') };
}

function main() {
  if (process.argv.includes('--clean')) {
    fs.rmSync(PREBUILDS, { recursive: true, force: true });
    return;
  }
  fs.rmSync(PREBUILDS, { recursive: true, force: true });
  const glibcHost = process.report?.getReport().header.glibcVersionRuntime;
  if (process.platform !== 'linux' || process.arch !== 'x64' || !glibcHost) {
    console.error(`bindelta: no prebuilt binary is made on ${process.platform}-${process.arch}; ` +
      'the package will build from source when installed');
    return;
  }
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  const env = { ...process.env };
  env.CMAKE_BUILD_PARALLEL_LEVEL ||= String(Math.min(6, require('node:os').availableParallelism()));
  run(process.execPath, [cmakeJs, 'compile', '--out', 'build-prebuild', '--target', 'bindelta_addon'], { env });
  fs.mkdirSync(path.dirname(TARGET), { recursive: true });
  run('strip', ['--strip-unneeded', '-o', TARGET, path.join(ROOT, 'build-prebuild', 'Release', 'bindelta.node')]);

  const { needed, glibc, glibcxx } = dependencies(TARGET);
  const extra = needed.filter((lib) => !SYSTEM_LIBRARIES.has(lib));
  if (extra.length) throw new Error(`the prebuilt binary needs ${extra.join(', ')} besides the C and C++ runtimes`);
  console.error(`bindelta: prebuilt ${path.relative(ROOT, TARGET)}: needs ${needed.join(', ')}; ` +
    `glibc ${glibc} or later, a libstdc++ with GLIBCXX_${glibcxx}`);
}

try {
  main();
} catch (err) {
  console.error(`bindelta: making the prebuilt binary failed: ${err.message}`);
  process.exit(1);
}
