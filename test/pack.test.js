'use strict';

// What a user gets: `npm pack` makes the tarball, with prebuilt binaries for
// linux-x64 and (where the cross toolchain is installed) linux-arm64, which
// is installed into empty projects from npm's cache. The install runs no
// script and brings only what runs: the package and its run-time
// dependencies, no build tool. The prebuilt binary loads where no compiler,
// CMake or zstd headers can be reached; a build from source (`npx
// bindelta-build`) says first what is missing, npm packages included, and
// where the tools are, it builds the addon alone from the packed sources (no
// tests/, test/ or bench/ in the tarball).
//
// The tools are hidden by a PATH that holds only node, npm, npx and sh and,
// as root with mount namespaces, by a private mount namespace in which the
// compilers, CMake, make, Ninja and the static zstd library are covered by
// /dev/null and /usr/include by an empty file system.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const { AARCH64 } = require('../scripts/prerequisites');
const { fixtureCopy } = require('./helpers');

const PREBUILT = 'prebuilds/linux-x64/bindelta.napi.glibc.node';
const PREBUILT_ARM64 = 'prebuilds/linux-arm64/bindelta.napi.glibc.node';
const MANIFEST = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));

// Files outside src/ and lib/ that a user needs; those two are packed whole.
const TOP_LEVEL = [
  'CMakeLists.txt', 'LICENSE', 'bin/bindelta.js', 'index.d.ts', 'index.js', 'index.mjs',
  'package.json', 'scripts/build.js', 'scripts/preflight.js', 'scripts/prerequisites.js', PREBUILT,
];
if (fs.existsSync(path.join(ROOT, 'README.md'))) TOP_LEVEL.push('README.md');

function which(name) {
  return (process.env.PATH || '').split(':').filter(Boolean).map((dir) => path.join(dir, name))
    .filter((file) => {
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return fs.statSync(file).isFile();
      } catch {
        return false;
      }
    });
}

function spawn(command, args, options) {
  const result = spawnSync(command, args, {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    ...options,
    env: {
      ...process.env,
      // The addon build should not take every core of a shared machine.
      CMAKE_BUILD_PARALLEL_LEVEL: process.env.CMAKE_BUILD_PARALLEL_LEVEL || '4',
      ...options.env,
    },
  });
  if (result.error) throw result.error;
  return result;
}

// The arm64 binary is made where the cross compiler and the arm64 static zstd are.
if (which('aarch64-linux-gnu-g++').length && fs.existsSync(AARCH64.zstd)) TOP_LEVEL.push(PREBUILT_ARM64);

function run(command, args, options) {
  const result = spawn(command, args, options);
  assert.equal(result.status, 0,
    `${command} ${args.join(' ')} failed (${result.status})\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

function filesUnder(dir, prefix) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const rel = `${prefix}/${entry.name}`;
    return entry.isDirectory() ? filesUnder(path.join(dir, entry.name), rel) : [rel];
  });
}

// Why the tools cannot be hidden by mounts here, or false.
function whyNoMounts() {
  if (process.platform !== 'linux') return 'needs Linux';
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'needs root to mount file systems';
  const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'mount', '-t', 'tmpfs', 'tmpfs', '/usr/include']);
  if (probe.error || probe.status !== 0) return 'cannot mount in a private mount namespace here';
  return false;
}

// A way to run commands with no build tools in reach (see the top).
function toolless(work) {
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  for (const tool of ['npm', 'npx', 'sh']) fs.symlinkSync(fs.realpathSync(which(tool)[0]), path.join(bin, tool));
  const noMounts = whyNoMounts();
  let hidden = [];
  if (!noMounts) {
    const tools = ['cmake', 'c++', 'g++', 'gcc', 'cc', 'clang', 'clang++', 'make', 'ninja', 'cpp'];
    hidden = [...new Set(tools.flatMap(which).map((file) => fs.realpathSync(file)))];
    const zstd = spawnSync('gcc', ['-print-file-name=libzstd.a'], { encoding: 'utf8' });
    if (zstd.status === 0 && path.isAbsolute(zstd.stdout.trim())) hidden.push(fs.realpathSync(zstd.stdout.trim()));
  }
  const mount = noMounts ? 'mount' : which('mount')[0];
  const mounts = [
    'set -e',
    `${mount} -t tmpfs tmpfs /usr/include`,
    ...(fs.existsSync('/usr/local/include') ? [`${mount} -t tmpfs tmpfs /usr/local/include`] : []),
    ...hidden.map((file) => `${mount} --bind /dev/null ${JSON.stringify(file)}`),
    'exec "$@"',
  ].join('\n');
  const unshare = which('unshare')[0];
  return {
    mounts: !noMounts,
    why: noMounts,
    run(command, args, options) {
      const env = { PATH: bin, ...options.env };
      const file = path.join(bin, command);
      return noMounts
        ? spawn(file, args, { ...options, env })
        : spawn(unshare, ['-m', '--propagation', 'private', '/bin/sh', '-c', mounts, 'sh', file, ...args],
          { ...options, env });
    },
  };
}

function makeApp(dir) {
  fs.mkdirSync(dir);
  // A package.json of its own keeps npm from looking for a project above.
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "app", "private": true }\n');
  return dir;
}

// The tarball's dependency ranges need npm's package documents, which an
// \`npm ci\` from the lock file never fetches: the first run on a machine may
// fetch them, later runs find them in npm's cache.
const INSTALL = ['install', '--prefer-offline', '--no-audit', '--no-fund', '--foreground-scripts'];

test('the packed tarball installs into empty projects', { timeout: 20 * 60_000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-pack-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const bare = toolless(work);

  let tarball;
  await t.test('npm pack holds the sources, the prebuilt binary, entries, types, command and licence only', () => {
    const [packed] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', work], { cwd: ROOT }));
    tarball = path.join(work, packed.filename);
    const files = packed.files.map((f) => f.path).sort();
    const expected = [
      ...TOP_LEVEL,
      ...filesUnder(path.join(ROOT, 'src'), 'src'),
      ...filesUnder(path.join(ROOT, 'lib'), 'lib'),
    ].sort();
    assert.deepEqual(files, expected);
    // npm keeps the mode bits; the command must stay executable.
    assert.ok(packed.files.find((f) => f.path === 'bin/bindelta.js').mode & 0o100);
    // The binary exists only inside the tarball.
    assert.equal(fs.existsSync(path.join(ROOT, 'prebuilds')), false);
  });

  const app = path.join(work, 'app');
  const what = bare.mounts ? 'no compiler, CMake or zstd headers' : `no compiler or CMake on PATH (${bare.why})`;
  await t.test(`with ${what}, the install runs no script, brings no build tool and loads the prebuilt binary`, () => {
    assert.ok(tarball, 'no tarball');
    makeApp(app);
    // npm 11 fails an install that would run a script nobody approved.
    const r = bare.run('npm', [...INSTALL, '--strict-allow-scripts', tarball], { cwd: app });
    assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
    assert.doesNotMatch(r.stderr, /install.scripts|allowScripts/);
    const installed = path.join(app, 'node_modules', 'bindelta');
    // Exactly the package and what its dependencies need, transitively.
    const want = new Set(['bindelta']);
    const walk = (dir) => {
      const { dependencies = {} } = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
      for (const name of Object.keys(dependencies)) {
        if (!want.has(name)) {
          want.add(name);
          walk(path.join(app, 'node_modules', name));
        }
      }
    };
    walk(installed);
    const lock = JSON.parse(fs.readFileSync(path.join(app, 'package-lock.json'), 'utf8'));
    const got = Object.keys(lock.packages).filter(Boolean).map((key) => key.replace(/^.*node_modules\//, ''));
    assert.deepEqual(got.sort(), [...want].sort());
    for (const tool of Object.keys(MANIFEST.peerDependencies)) assert.ok(!want.has(tool), `${tool} installed`);
    assert.equal(fs.existsSync(path.join(installed, 'build')), false, 'something was built');
    assert.equal(run(process.execPath, [fixtureCopy('loaded-addons.js', app)], { cwd: app }),
      `${path.join(fs.realpathSync(installed), PREBUILT)}\n`);
    for (const absent of ['tests', 'bench', 'test']) {
      assert.equal(fs.existsSync(path.join(installed, absent)), false, absent);
    }
  });

  await t.test('npx bindelta diffs, patches and verifies there', () => {
    assert.ok(fs.existsSync(path.join(app, 'node_modules')), 'not installed');
    // Exactly what a user types; the offline setting comes from the environment.
    const npx = (args) => {
      const r = bare.run('npx', ['bindelta', ...args], { cwd: app, env: { npm_config_offline: 'true' } });
      assert.equal(r.status, 0, `npx bindelta ${args.join(' ')}: ${r.status}\n${r.stdout}\n${r.stderr}`);
      return r.stdout;
    };
    assert.match(npx(['--help']), /^Usage: bindelta /);
    fs.writeFileSync(path.join(app, 'old.bin'), Buffer.alloc(5000, 'a'));
    fs.writeFileSync(path.join(app, 'new.bin'), Buffer.concat([Buffer.alloc(5000, 'a'), Buffer.from('tail')]));
    npx(['diff', 'old.bin', 'new.bin', 'p.patch']);
    npx(['patch', 'old.bin', 'out.bin', 'p.patch']);
    assert.ok(fs.readFileSync(path.join(app, 'out.bin')).equals(fs.readFileSync(path.join(app, 'new.bin'))));
    assert.deepEqual(JSON.parse(npx(['verify', '--json', 'old.bin', 'new.bin', 'p.patch'])).match, true);
  });

  await t.test('require and import both load the installed module', () => {
    const cjs = run(process.execPath, [fixtureCopy('pack-require.js', app)], { cwd: app });
    assert.equal(cjs, 'true 18\n');
    const esm = run(process.execPath, [fixtureCopy('pack-import.mjs', app)], { cwd: app });
    assert.equal(esm, 'true true\n');
  });

  await t.test(`npx bindelta-build with ${what} fails first with what is missing, the npm packages too`, () => {
    const r = bare.run('npx', ['bindelta-build'], { cwd: app, env: { npm_config_offline: 'true' } });
    assert.notEqual(r.status, 0);
    const lines = r.stderr.split('\n').filter((line) => line.startsWith('bindelta: '));
    const missing = [
      'a C++20 compiler (GCC 12 or Clang 14 and later)', 'CMake 3.25 or later',
      ...(bare.mounts ? ['the zstd headers (zstd.h)', 'the static zstd library (libzstd.a)'] : []),
      'the npm package cmake-js', 'the npm package node-api-headers',
    ];
    assert.equal(lines.length, 3, r.stderr);
    assert.match(lines[0], /^bindelta: cannot build the native module from source: missing /);
    for (const piece of missing) assert.ok(lines[0].includes(piece), `${piece} not named: ${lines[0]}`);
    const packages = ['g++', 'cmake', ...(bare.mounts ? ['libzstd-dev'] : [])];
    if (fs.existsSync('/usr/bin/apt-get')) {
      assert.match(lines[1], /^bindelta: install with: (sudo )?apt-get install -y /);
      for (const name of packages) assert.ok(lines[1].split(' ').includes(name), `${name} not in ${lines[1]}`);
    }
    const peers = Object.entries(MANIFEST.peerDependencies).map(([name, range]) => `${name}@${range}`);
    assert.equal(lines[2], `bindelta: install with: npm install --save-dev ${peers.join(' ')}`);
    // Nothing of cmake-js ran, and nothing was built.
    assert.doesNotMatch(`${r.stdout}${r.stderr}`, /CMD CONFIGURE|C\+\+ Compiler toolset/);
    assert.equal(fs.existsSync(path.join(app, 'node_modules', 'bindelta', 'build')), false);
  });

  await t.test('with the tools and the npm packages it names, npx bindelta-build builds the addon alone from the packed sources', () => {
    const dir = makeApp(path.join(work, 'source'));
    const peers = Object.entries(MANIFEST.peerDependencies).map(([name, range]) => `${name}@${range}`);
    run('npm', [...INSTALL, tarball, ...peers], { cwd: dir });
    run('npx', ['bindelta-build'], { cwd: dir });
    const installed = path.join(dir, 'node_modules', 'bindelta');
    const built = path.join(fs.realpathSync(installed), 'build', 'Release', 'bindelta.node');
    assert.ok(fs.existsSync(built));
    // The local build is the one that loads.
    assert.equal(run(process.execPath, [fixtureCopy('loaded-addons.js', dir)], { cwd: dir }), `${built}\n`);
    // The Node-API headers came from the node-api-headers dependency, not
    // from a download of the Node.js sources.
    const cache = fs.readFileSync(path.join(installed, 'build', 'CMakeCache.txt'), 'utf8');
    const include = /^CMAKE_JS_INC:[A-Z]*=(.*)$/m.exec(cache);
    assert.ok(include, 'CMAKE_JS_INC not set');
    assert.match(include[1], /[\\/]node_modules[\\/]node-api-headers[\\/]include$/);
    assert.match(cache, /^BINDELTA_TESTS:BOOL=OFF$/m);
  });
});
