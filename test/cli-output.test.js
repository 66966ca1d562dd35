'use strict';

// How the command line reports: --json results and errors, sizes in binary
// units on a terminal, and a progress display that leaves nothing behind.
// Runs the bindelta command in child processes, as a user's shell would.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { BINDELTA: BIN, CLI_FILES, cliScratchHooks, expectedRatio, parseTable } = require('./helpers');

const { oldFile, newFile, patchFile } = CLI_FILES;

let dir;
let cli;

// The patch of the pair, which these tests read, is made first.
cliScratchHooks((made) => ({ dir, cli } = made), { withPatch: true });

test('--json output parses back to the same facts', async (t) => {
  const abs = (name) => path.join(dir, name);

  await t.test('diff', () => {
    const r = cli(['diff', '--json', oldFile, newFile, 'json.patch']);
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    assert.deepEqual(Object.keys(out), ['oldSize', 'newSize', 'patchSize', 'ratio', 'seconds']);
    assert.equal(out.oldSize, fs.statSync(abs(oldFile)).size);
    assert.equal(out.newSize, fs.statSync(abs(newFile)).size);
    assert.equal(out.patchSize, fs.statSync(abs('json.patch')).size);
    assert.equal(out.ratio, expectedRatio(abs(oldFile), abs(newFile), abs('json.patch')));
    assert.equal(typeof out.seconds, 'number');
  });

  await t.test('patch', () => {
    const r = cli(['patch', oldFile, 'json-rebuilt.bin', 'json.patch', '--json']);
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    assert.deepEqual(Object.keys(out), ['newSize', 'seconds']);
    assert.equal(out.newSize, fs.statSync(abs(newFile)).size);
    assert.ok(fs.readFileSync(abs('json-rebuilt.bin')).equals(fs.readFileSync(abs(newFile))));
  });

  await t.test('verify, both answers', () => {
    const yes = cli(['verify', '--json', oldFile, newFile, 'json.patch']);
    assert.equal(yes.status, 0, yes.stderr);
    assert.equal(JSON.parse(yes.stdout).match, true);
    const no = cli(['verify', '--json', oldFile, oldFile, 'json.patch']);
    assert.equal(no.status, 1, no.stderr);
    assert.equal(JSON.parse(no.stdout).match, false);
  });

  await t.test('info', () => {
    const r = cli(['info', '--json', 'json.patch']);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), {
      size: fs.statSync(abs('json.patch')).size, compressed: true,
    });
  });

  await t.test('ratio', () => {
    fs.writeFileSync(abs('ten'), Buffer.alloc(10));
    fs.writeFileSync(abs('thirty'), Buffer.alloc(30));
    fs.writeFileSync(abs('nothing'), '');
    const r = cli(['ratio', '--json', 'nothing', 'ten', 'thirty']);
    assert.equal(r.status, 0, r.stderr);
    // Not capped at 100.
    assert.deepEqual(JSON.parse(r.stdout), { oldSize: 0, newSize: 10, patchSize: 30, ratio: 300 });
  });
});

// On a terminal: human units in the results, nothing left of the progress
// display, and no binary data to or from the terminal. `script` gives the
// command a pseudo-terminal.
const haveScript = spawnSync('script', ['--version'], { encoding: 'utf8' }).status === 0;

function onTerminal(args, { stdin } = {}) {
  const command = [BIN, ...args].map((a) => `'${a}'`).join(' ');
  const r = spawnSync('script', ['-qec', command, '/dev/null'],
    { cwd: dir, encoding: 'utf8', input: stdin ?? '' });
  if (r.error) throw r.error;
  return { status: r.status, output: r.stdout.replace(/\r\n/g, '\n') };
}

test('on a terminal: sizes in binary units, no binary data, -q quiet', { skip: !haveScript && 'no script(1) to make a terminal' }, () => {
  const d = onTerminal(['diff', oldFile, newFile, 'tty.patch']);
  assert.equal(d.status, 0, d.output);
  // Whatever progress was drawn is erased before the results.
  const cleared = d.output.lastIndexOf('\x1b[2K');
  const rows = parseTable(cleared === -1 ? d.output : d.output.slice(cleared + 4));
  assert.equal(rows['old size'], '200 KiB');
  assert.match(rows['new size'], /^19\d\.?\d* KiB$/);
  assert.match(rows['patch size'], /^\d+(\.\d+)? (B|KiB)$/);
  assert.match(rows.ratio, /^\d+(\.\d+)?%$/);
  assert.match(rows.time, /^\d+\.\d+ s$/);

  const i = onTerminal(['info', 'tty.patch']);
  assert.equal(i.status, 0, i.output);
  assert.match(parseTable(i.output).size, /^\d+(\.\d+)? (B|KiB)$/);

  // --json keeps plain figures on a terminal.
  const j = onTerminal(['info', '--json', 'tty.patch']);
  assert.equal(j.status, 0, j.output);
  assert.deepEqual(JSON.parse(j.output), {
    size: fs.statSync(path.join(dir, 'tty.patch')).size, compressed: true,
  });

  const q = onTerminal(['patch', '-q', oldFile, 'tty-quiet.bin', 'tty.patch']);
  assert.equal(q.status, 0, q.output);
  assert.equal(q.output, '');
  assert.ok(fs.readFileSync(path.join(dir, 'tty-quiet.bin')).equals(fs.readFileSync(path.join(dir, newFile))));

  // A patch is neither written to nor read from the terminal.
  for (const args of [['diff', oldFile, newFile, '-'], ['patch', oldFile, '-', 'tty.patch'],
    ['diff', oldFile, newFile, '/dev/stdout'], ['patch', '-f', oldFile, '/dev/fd/1', 'tty.patch']]) {
    const r = onTerminal(args);
    assert.equal(r.status, 2, args.join(' '));
    assert.match(r.output, /^bindelta: standard output is a terminal/, args.join(' '));
  }
  const r = spawnSync('script', ['-qec', `'${BIN}' patch '${oldFile}' tty-stdin.bin -`, '/dev/null'],
    { cwd: dir, encoding: 'utf8', stdio: ['inherit', 'pipe', 'pipe'] });
  assert.equal(r.status, 2, r.stdout);
  assert.match(r.stdout, /^bindelta: standard input is a terminal/);
  assert.equal(fs.existsSync(path.join(dir, 'tty-stdin.bin')), false);
});

test('--json reports every error as one object on standard error, with all it carries', () => {
  fs.writeFileSync(path.join(dir, 'garbage-json.patch'), 'this is not a patch');
  fs.writeFileSync(path.join(dir, 'existing.patch'), 'keep');
  const missing = { errno: -2, syscall: /^(statx|stat|open)$/, kind: 'not-found' };
  const cases = [
    // args, exit status, code, path, what else the error carries
    [['diff', '--json', 'missing.bin', newFile, 'out.patch'], 3, 'GenericFailure', 'missing.bin', missing],
    [['info', '--json', 'missing.patch'], 3, 'GenericFailure', 'missing.patch', missing],
    [['patch', '--json', oldFile, 'nodir/out.bin', patchFile], 3, 'GenericFailure', 'nodir/out.bin',
      { errno: -2, syscall: /./, kind: 'not-found' }],
    [['verify', '--json', oldFile, newFile, 'garbage-json.patch'], 3, 'GenericFailure', 'garbage-json.patch',
      { corrupt: true, kind: 'corrupt' }],
    [['patch', '--json', oldFile, '/dev/null', patchFile], 3, 'GenericFailure', '/dev/null', { kind: 'not-file' }],
    [['diff', '--json', oldFile, newFile, 'existing.patch'], 3, 'EEXIST', 'existing.patch', {}],
    [['--json'], 2, 'ERR_USAGE', null, {}],
    [['diff', '--json', oldFile], 2, 'ERR_USAGE', null, {}],
    [['--json', 'diff', '--bogus', oldFile, newFile, 'out.patch'], 2, 'ERR_USAGE', null, {}],
  ];
  for (const [args, status, code, file, extra] of cases) {
    const label = args.join(' ');
    const r = cli(args);
    assert.equal(r.status, status, `${label}: ${r.stdout}${r.stderr}`);
    assert.equal(r.stdout, '', label);
    const out = JSON.parse(r.stderr);
    assert.deepEqual(Object.keys(out), ['error'], label);
    assert.deepEqual(Object.keys(out.error), ['message', 'code', 'path', ...Object.keys(extra)], label);
    assert.equal(out.error.code, code, label);
    assert.equal(out.error.path, file, label);
    for (const [key, value] of Object.entries(extra)) {
      if (value instanceof RegExp) assert.match(out.error[key], value, `${label}: ${key}`);
      else assert.equal(out.error[key], value, `${label}: ${key}`);
    }
    if (file !== null) assert.ok(out.error.message.includes(file), `${label}: ${out.error.message}`);
    assert.ok(r.stderr.endsWith('}\n') && r.stderr.split('\n').length === 2, label);
  }
  assert.equal(fs.readFileSync(path.join(dir, 'existing.patch'), 'utf8'), 'keep');
});

test('a progress report that comes after the bar was stopped draws nothing and holds no timer', () => {
  const r = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'late-report-child.js')],
    { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.error, undefined, 'the process did not exit by itself');
  assert.equal(r.status, 0, r.stderr);
});
