'use strict';

// What a user gets: `npm pack` makes the tarball, which is installed into an
// empty project without the network. Its install script builds the addon
// from the packed sources alone (no tests/ or bench/ in the tarball), and the
// installed command and both entries work.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const NPM = 'npm';
const NPX = 'npx';

// Files outside src/ and lib/ that a user needs; those two are packed whole.
const TOP_LEVEL = [
  'CMakeLists.txt', 'LICENSE', 'bin/bindelta.js', 'index.d.ts', 'index.js', 'index.mjs',
  'package.json',
];
if (fs.existsSync(path.join(ROOT, 'README.md'))) TOP_LEVEL.push('README.md');

function run(command, args, options) {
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

test('the packed tarball installs offline into an empty project and works', { timeout: 20 * 60_000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-pack-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));

  let tarball;
  await t.test('npm pack holds the sources, entries, types, command and licence only', () => {
    const [packed] = JSON.parse(run(NPM, ['pack', '--json', '--pack-destination', work], { cwd: ROOT }));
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
  });

  const app = path.join(work, 'app');
  await t.test('npm install of the tarball builds the addon without the network', () => {
    assert.ok(tarball, 'no tarball');
    fs.mkdirSync(app);
    // A package.json of its own keeps npm from looking for a project above.
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "private": true }\n');
    run(NPM, ['install', '--offline', '--no-audit', '--no-fund', tarball], { cwd: app });
    const installed = path.join(app, 'node_modules', 'bindelta');
    assert.ok(fs.existsSync(path.join(installed, 'build', 'Release', 'bindelta.node')));
    // The Node-API headers came from the node-api-headers dependency, not
    // from a download of the Node.js sources.
    const cache = fs.readFileSync(path.join(installed, 'build', 'CMakeCache.txt'), 'utf8');
    const include = /^CMAKE_JS_INC:[A-Z]*=(.*)$/m.exec(cache);
    assert.ok(include, 'CMAKE_JS_INC not set');
    assert.match(include[1], /[\\/]node_modules[\\/]node-api-headers[\\/]include$/);
    for (const absent of ['tests', 'bench', 'test']) {
      assert.equal(fs.existsSync(path.join(installed, absent)), false, absent);
    }
  });

  // Exactly what a user types; the offline setting comes from the environment.
  const npx = (args) => run(NPX, ['bindelta', ...args], { cwd: app, env: { npm_config_offline: 'true' } });

  await t.test('npx bindelta runs the installed command', () => {
    assert.ok(fs.existsSync(path.join(app, 'node_modules')), 'not installed');
    const help = npx(['--help']);
    assert.match(help, /^Usage: bindelta /);

    fs.writeFileSync(path.join(app, 'old.bin'), Buffer.alloc(5000, 'a'));
    fs.writeFileSync(path.join(app, 'new.bin'), Buffer.concat([Buffer.alloc(5000, 'a'), Buffer.from('tail')]));
    npx(['diff', 'old.bin', 'new.bin', 'p.patch']);
    npx(['patch', 'old.bin', 'out.bin', 'p.patch']);
    assert.ok(fs.readFileSync(path.join(app, 'out.bin')).equals(fs.readFileSync(path.join(app, 'new.bin'))));
  });

  await t.test('require and import both load the installed module', () => {
    const cjs = run(process.execPath, ['-e', `
      const b = require('bindelta');
      console.log(b.verifyPatchSync('old.bin', 'new.bin', 'p.patch'), Object.keys(b).length);
    `], { cwd: app });
    assert.equal(cjs, 'true 13\n');
    const esm = run(process.execPath, ['--input-type=module', '-e', `
      import { verifyPatch, getPatchInfoSync } from 'bindelta';
      console.log(await verifyPatch('old.bin', 'new.bin', 'p.patch'), getPatchInfoSync('p.patch').compressed);
    `], { cwd: app });
    assert.equal(esm, 'true true\n');
  });
});
