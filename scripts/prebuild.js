#!/usr/bin/env node
'use strict';
// Makes the prebuilt binaries that `npm pack` puts into the package (run as
// `prepack`): Release builds of the addon alone in build-prebuild-ARCH/,
// stripped, at prebuilds/linux-ARCH/bindelta.napi.glibc.node (the layout
// node-gyp-build looks for), for x64 and, cross-built, for arm64. zstd is
// linked in; a binary may need only the C library and the C++ runtime that
// Node.js itself is linked with, which it checks, and it prints the oldest
// glibc and libstdc++ the binary runs with. `--clean` (run as `postpack`)
// removes prebuilds/ again.
//
// libstdc++ and libgcc stay shared on purpose: every Node.js process on
// Linux has them loaded already, and linking them in would raise the oldest
// glibc the binary runs on (their archives use the newest glibc symbols of
// the build machine).
//
// On any other platform than x64 Linux with glibc it makes nothing, and the
// package needs a build from source wherever it is installed.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { AARCH64, onPath } = require('./prerequisites');

const ROOT = path.join(__dirname, '..');
const PREBUILDS = path.join(ROOT, 'prebuilds');
// The C library's parts and the C++ runtime, all of which Node.js links.
const SYSTEM_LIBRARIES = ['libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2', 'libstdc++.so.6', 'libgcc_s.so.1'];

// The binaries made, each at prebuilds/linux-ARCH/bindelta.napi.glibc.node.
// linux-arm64 is cross-built with Debian's aarch64 toolchain and the arm64
// static zstd of its multiarch, when they are installed.
const TARGETS = [
  { arch: 'x64', loader: 'ld-linux-x86-64.so.2', tools: '', cmake: [] },
  {
    arch: 'arm64',
    loader: 'ld-linux-aarch64.so.1',
    tools: 'aarch64-linux-gnu-',
    cmake: ['CMAKE_SYSTEM_NAME=Linux', 'CMAKE_SYSTEM_PROCESSOR=aarch64',
      'CMAKE_C_COMPILER=aarch64-linux-gnu-gcc', 'CMAKE_CXX_COMPILER=aarch64-linux-gnu-g++',
      `ZSTD_STATIC_LIBRARY=${AARCH64.zstd}`],
    // What is missing to cross-build, or null.
    absent() {
      const need = ['aarch64-linux-gnu-gcc', 'aarch64-linux-gnu-g++', 'aarch64-linux-gnu-strip'].filter((t) => !onPath(t));
      if (!fs.existsSync(AARCH64.zstd)) need.push(AARCH64.zstd);
      return need.length ? need.join(', ') : null;
    },
  },
];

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
function dependencies(file, tools) {
  const needed = [...run(`${tools}readelf`, ['-d', file]).matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
  const symbols = run(`${tools}objdump`, ['-T', file]);
  const newest = (prefix) => [...symbols.matchAll(new RegExp(`\\b${prefix}_([0-9.]+)`, 'g'))]
    .map((m) => m[1]).reduce((best, v) => (newer(v, best) ? v : best), '0');
  const newer = (a, b) => {
    const [x, y] = [a.split('.').map(Number), b.split('.').map(Number)];
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
      if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
    }
    return false;
  };
  return { needed, glibc: newest('GLIBC'), glibcxx: newest('GLIBCXX'), newer };
}

// The newest libstdc++ symbol version a prebuilt binary may need: what the
// README promises (GCC 6's), which every supported Node.js brings along.
const NEWEST_GLIBCXX = '3.4.22';

function make(target, env) {
  const out = `build-prebuild-${target.arch}`;
  const file = path.join(PREBUILDS, `linux-${target.arch}`, 'bindelta.napi.glibc.node');
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
  run(process.execPath, [cmakeJs, 'compile', '--out', out, '--target', 'bindelta_addon',
    ...target.cmake.map((definition) => `--CD${definition}`)], { env });
  fs.mkdirSync(path.dirname(file), { recursive: true });
  run(`${target.tools}strip`, ['--strip-unneeded', '-o', file, path.join(ROOT, out, 'Release', 'bindelta.node')]);

  const { needed, glibc, glibcxx, newer } = dependencies(file, target.tools);
  if (newer(glibcxx, NEWEST_GLIBCXX)) {
    throw new Error(`${path.relative(ROOT, file)} needs GLIBCXX_${glibcxx}, newer than the GLIBCXX_${NEWEST_GLIBCXX} ` +
      'the package promises (objdump -T shows which symbol)');
  }
  const allowed = new Set([...SYSTEM_LIBRARIES, target.loader]);
  const extra = needed.filter((lib) => !allowed.has(lib));
  if (extra.length) throw new Error(`${path.relative(ROOT, file)} needs ${extra.join(', ')} besides the C and C++ runtimes`);
  console.error(`bindelta: prebuilt ${path.relative(ROOT, file)}: needs ${needed.join(', ')}; ` +
    `glibc ${glibc} or later, a libstdc++ with GLIBCXX_${glibcxx}`);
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
      'the package will need a build from source where it is installed');
    return;
  }
  const env = { ...process.env };
  env.CMAKE_BUILD_PARALLEL_LEVEL ||= String(Math.min(6, require('node:os').availableParallelism()));
  for (const target of TARGETS) {
    const absent = target.absent?.();
    if (absent) {
      console.error(`bindelta: no linux-${target.arch} prebuilt binary is made: missing ${absent} ` +
        '(`npm run setup -- --dev` installs them)');
      continue;
    }
    make(target, env);
  }
}

try {
  main();
} catch (err) {
  console.error(`bindelta: making the prebuilt binary failed: ${err.message}`);
  process.exit(1);
}
