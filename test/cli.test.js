'use strict';

// Runs the bindelta command in child processes, as a user's shell would.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { entry, random, zeroRunFrame } = require('./helpers');

const ROOT = path.join(__dirname, '..');
const BIN = path.join(ROOT, 'bin', 'bindelta.js');
const VERSION = require('../package.json').version;
const COMMANDS = ['diff', 'patch', 'verify', 'info', 'ratio'];

let dir;
let oldFile;
let newFile;
let patchFile;

// Runs the executable itself (shebang and mode bit included) in `dir`.
function cli(args, options = {}) {
  const result = spawnSync(BIN, args, { cwd: dir, encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  return result;
}

// Parses the "label  value" lines the command prints for people and scripts.
function parseTable(text) {
  const rows = {};
  for (const line of text.trimEnd().split('\n')) {
    const match = /^(\S+(?: \S+)*)\s{2,}(\S.*)$/.exec(line);
    assert.ok(match, `not a table line: ${JSON.stringify(line)}`);
    rows[match[1]] = match[2];
  }
  return rows;
}

function expectedRatio(oldPath, newPath, patchPath) {
  const sum = fs.statSync(oldPath).size + fs.statSync(newPath).size;
  return sum === 0 ? 0 : (fs.statSync(patchPath).size / sum) * 100;
}

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-cli-'));
  const oldData = random(7, 200 * 1024);
  // The new file: a few changed bytes, an inserted block and a cut.
  const changed = Buffer.from(oldData);
  for (let i = 1000; i < changed.length; i += 9973) changed[i] ^= 0x5a;
  const newData = Buffer.concat([
    changed.subarray(0, 50_000), random(99, 3000), changed.subarray(60_000)]);
  oldFile = 'old.bin';
  newFile = 'new.bin';
  patchFile = 'old-new.patch';
  fs.writeFileSync(path.join(dir, oldFile), oldData);
  fs.writeFileSync(path.join(dir, newFile), newData);
});

after(() => {
  fs.rmSync(dir, { recursive: true, force: true });
});

test('help and version', async (t) => {
  await t.test('--help lists every command and exits 0', () => {
    const r = cli(['--help']);
    assert.equal(r.status, 0);
    assert.equal(r.stderr, '');
    assert.match(r.stdout, /^Usage: bindelta /);
    for (const name of COMMANDS) assert.match(r.stdout, new RegExp(`^  ${name} `, 'm'));
  });

  for (const name of COMMANDS) {
    await t.test(`${name} --help shows that command's usage`, () => {
      for (const args of [[name, '--help'], [name, '-h'], ['--help', name]]) {
        const r = cli(args);
        assert.equal(r.status, 0, args.join(' '));
        assert.match(r.stdout, new RegExp(`^Usage: bindelta ${name} [A-Z]`));
        assert.equal(r.stderr, '');
      }
    });
  }

  await t.test('help [COMMAND] shows the same texts as --help', () => {
    assert.equal(cli(['help']).stdout, cli(['--help']).stdout);
    for (const name of COMMANDS) {
      const r = cli(['help', name]);
      assert.equal(r.status, 0, name);
      assert.equal(r.stdout, cli([name, '--help']).stdout, name);
    }
  });

  await t.test('--version prints the package version', () => {
    for (const flag of ['--version', '-v', '-V']) {
      const r = cli([flag]);
      assert.equal(r.status, 0);
      assert.equal(r.stdout, `${VERSION}\n`);
    }
  });
});

test('usage errors exit 2 with a message on standard error only', () => {
  const cases = [
    [],
    ['frobnicate', 'a', 'b', 'c'],
    ['diff', 'a', 'b'],
    ['patch', 'a', 'b', 'c', 'd'],
    ['verify'],
    ['info'],
    ['info', 'a', 'b'],
    ['ratio', '--fast', 'a', 'b', 'c'],
    ['diff', '-x', oldFile, newFile, 'never.patch'],
    ['help', 'frobnicate'],
    ['help', 'diff', 'patch'],
    // Options that do not fit the command or have no valid value.
    ['diff', '--level', '0', oldFile, newFile, 'never.patch'],
    ['diff', '--level', '23', oldFile, newFile, 'never.patch'],
    ['diff', '--level', '9x', oldFile, newFile, 'never.patch'],
    ['diff', '--format', '3', oldFile, newFile, 'never.patch'],
    ['patch', '--format', '2', oldFile, 'never.bin', patchFile],
    ['diff', '-20', oldFile, newFile, 'never.patch'],
    ['diff', '--level'],
    ['patch', '-9', oldFile, 'never.bin', patchFile],
    ['patch', '--checksum', oldFile, 'never.bin', patchFile],
    ['verify', '--mode', '755', oldFile, newFile, patchFile],
    ['info', '-f', patchFile],
    ['patch', '--mode', '8', oldFile, 'never.bin', patchFile],
    ['patch', '--mode', 'u+x', oldFile, 'never.bin', patchFile],
    ['patch', '--mode', '755', oldFile, '-', patchFile],
    ['patch', '--max-size', 'lots', oldFile, 'never.bin', patchFile],
    ['diff', '--memory', '1X', oldFile, newFile, 'never.patch'],
    ['info', '--memory', '1G', patchFile],
    // - only where a stream can stand.
    ['diff', '-', newFile, 'never.patch'],
    ['diff', oldFile, '-', 'never.patch'],
    ['patch', '-', 'never.bin', patchFile],
    ['verify', oldFile, '-', patchFile],
    ['info', '-'],
    ['ratio', oldFile, newFile, '-'],
  ];
  for (const args of cases) {
    const r = cli(args);
    const label = JSON.stringify(args);
    assert.equal(r.status, 2, label);
    assert.equal(r.stdout, '', label);
    assert.match(r.stderr, /^bindelta: .+\nRun 'bindelta --help' for usage\.\n$/, label);
  }
  for (const name of ['never.patch', 'never.bin']) {
    assert.equal(fs.existsSync(path.join(dir, name)), false, name);
  }
});

test('the unknown-option message balances its quotes', () => {
  const r = cli(['diff', '--fast', oldFile, newFile, 'never.patch']);
  assert.equal(r.status, 2);
  const line = r.stderr.split('\n')[0];
  assert.match(line, /Unknown option '--fast'\./);
  assert.match(line, /as in '-- "--fast"'\.$/);
  assert.equal(line.split("'").length % 2, 1, line);
  assert.equal(line.split('"').length % 2, 1, line);
});

test('diff, patch, verify, info and ratio on real files', async (t) => {
  await t.test('diff writes the patch and prints its figures', () => {
    const r = cli(['diff', oldFile, newFile, patchFile]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    const rows = parseTable(r.stdout);
    const patchSize = fs.statSync(path.join(dir, patchFile)).size;
    assert.ok(patchSize > 0);
    // Without a terminal the figures are plain byte counts.
    assert.equal(rows['old size'], String(fs.statSync(path.join(dir, oldFile)).size));
    assert.equal(rows['new size'], String(fs.statSync(path.join(dir, newFile)).size));
    assert.equal(rows['patch size'], String(patchSize));
    assert.equal(Number(rows.ratio), expectedRatio(
      path.join(dir, oldFile), path.join(dir, newFile), path.join(dir, patchFile)));
    assert.match(rows.time, /^\d+\.\d{3}$/);
  });

  await t.test('diff --format 2 writes the second format, which patch and verify read', () => {
    const r = cli(['diff', '--format', '2', oldFile, newFile, 'second.patch']);
    assert.equal(r.status, 0, r.stderr);
    const second = fs.readFileSync(path.join(dir, 'second.patch'));
    assert.equal(second.subarray(8, 12).toString('latin1'), 'BDP2');
    assert.equal(cli(['patch', oldFile, 'second.bin', 'second.patch']).status, 0);
    assert.ok(fs.readFileSync(path.join(dir, 'second.bin')).equals(fs.readFileSync(path.join(dir, newFile))));
    assert.equal(cli(['verify', oldFile, newFile, 'second.patch']).status, 0);
  });

  await t.test('patch rebuilds the new file', () => {
    const r = cli(['patch', oldFile, 'rebuilt.bin', patchFile]);
    assert.equal(r.status, 0, r.stderr);
    const rows = parseTable(r.stdout);
    const rebuilt = fs.readFileSync(path.join(dir, 'rebuilt.bin'));
    assert.ok(rebuilt.equals(fs.readFileSync(path.join(dir, newFile))));
    assert.equal(rows['new size'], String(rebuilt.length));
    assert.match(rows.time, /^\d+\.\d{3}$/);
  });

  await t.test('verify says yes with status 0 and no with status 1', () => {
    const yes = cli(['verify', oldFile, newFile, patchFile]);
    assert.equal(yes.status, 0, yes.stderr);
    assert.equal(yes.stdout, `${patchFile} turns ${oldFile} into ${newFile}\n`);
    assert.equal(yes.stderr, '');

    // The patch applies to the old file, but the result is not the old file.
    const no = cli(['verify', oldFile, oldFile, patchFile]);
    assert.equal(no.status, 1, no.stderr);
    assert.equal(no.stdout, `${patchFile} does not turn ${oldFile} into ${oldFile}\n`);
    assert.equal(no.stderr, '');
  });

  await t.test('info prints the patch size', () => {
    const r = cli(['info', patchFile]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(parseTable(r.stdout), {
      size: String(fs.statSync(path.join(dir, patchFile)).size),
      compressed: 'true',
    });
  });

  await t.test('ratio prints the three sizes and the ratio', () => {
    fs.writeFileSync(path.join(dir, 'empty'), '');
    fs.writeFileSync(path.join(dir, 'hundred'), Buffer.alloc(100));
    fs.writeFileSync(path.join(dir, 'forty'), Buffer.alloc(40));
    const r = cli(['ratio', 'empty', 'hundred', 'forty']);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(parseTable(r.stdout), {
      'old size': '0', 'new size': '100', 'patch size': '40', ratio: '40',
    });
  });
});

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

test('failed operations exit 3 with the message and code on standard error', () => {
  fs.writeFileSync(path.join(dir, 'garbage.patch'), 'this is not a patch');
  const cases = [
    [['diff', 'missing.bin', newFile, 'out.patch'], 'Old file not found: missing.bin'],
    [['diff', oldFile, 'missing.bin', 'out.patch'], 'New file not found: missing.bin'],
    [['patch', oldFile, 'out.bin', 'missing.patch'], 'Patch file not found: missing.patch'],
    [['patch', 'missing.bin', 'out.bin', patchFile], 'Old file not found: missing.bin'],
    // Each message names the path it is about.
    [['diff', oldFile, newFile, '.'], /^\.: Invalid file path$/],
    [['info', 'missing.patch'], /^missing\.patch: No such file or directory \(os error 2\)$/],
    [['ratio', oldFile, newFile, 'missing.patch'], /^missing\.patch: .*\(os error 2\)$/],
    [['ratio', 'missing.bin', newFile, patchFile], /^missing\.bin: .*\(os error 2\)$/],
    [['verify', oldFile, newFile, 'missing.patch'], /^missing\.patch: .*\(os error 2\)$/],
    [['verify', oldFile, 'missing.bin', patchFile], /^missing\.bin: .*\(os error 2\)$/],
    [['patch', oldFile, 'nodir/out.bin', patchFile], /^nodir\/out\.bin: .*\(os error 2\)$/],
    [['diff', oldFile, newFile, 'nodir/out.patch'], /^nodir\/out\.patch: .*\(os error 2\)$/],
    // A patch that cannot be read is a failure, not a "no".
    [['verify', oldFile, newFile, 'garbage.patch'], /^garbage\.patch: ./],
    [['patch', oldFile, 'out.bin', 'garbage.patch'], /^garbage\.patch: ./],
    // --memory is the module's memoryLimit.
    [['diff', '--memory', '64K', oldFile, newFile, 'out.patch'],
      /^old\.bin: not enough memory to diff old\.bin: about \d+ bytes needed, 65536 allowed \(memoryLimit\)$/],
    [['verify', '--memory', '100K', oldFile, newFile, patchFile],
      /^old\.bin: not enough memory to verify old\.bin: about 33554432 bytes needed, 102400 allowed \(memoryLimit\)$/],
  ];
  for (const [args, message] of cases) {
    const r = cli(args);
    const label = args.join(' ');
    assert.equal(r.status, 3, `${label}: ${r.stderr}`);
    assert.equal(r.stdout, '', label);
    const m = /^bindelta: (.*) \(GenericFailure\)\n$/.exec(r.stderr);
    assert.ok(m, `${label}: ${JSON.stringify(r.stderr)}`);
    if (typeof message === 'string') assert.equal(m[1], message, label);
    else assert.match(m[1], message, label);
  }
  for (const name of ['out.patch', 'out.bin']) {
    assert.equal(fs.existsSync(path.join(dir, name)), false, name);
  }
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

test('a --json error stays off standard output when that is a pipe to the next command', () => {
  // The first command fails before any data; its error must not become
  // the second one's patch.
  const r = spawnSync('bash', ['-c', `"$B" diff --json missing.bin ${newFile} - | "$B" patch --json ${oldFile} piped-json.bin -`],
    { cwd: dir, encoding: 'utf8', env: { ...process.env, B: BIN } });
  assert.equal(r.stdout, '');
  const errors = r.stderr.trimEnd().split('\n').map((line) => JSON.parse(line).error);
  assert.equal(errors.length, 2, r.stderr);
  const first = errors.find((e) => e.path === 'missing.bin');
  assert.ok(first, r.stderr);
  assert.equal(first.message, 'Old file not found: missing.bin');
  assert.equal(first.errno, -2);
  // The second saw an empty patch, not the first one's JSON.
  const second = errors.find((e) => e.path === '-');
  assert.ok(second, r.stderr);
  assert.equal(second.corrupt, true);
  assert.equal(fs.existsSync(path.join(dir, 'piped-json.bin')), false);
});

test('an existing output is kept unless -f is given', () => {
  const cases = [
    ['diff', oldFile, newFile],
    ['patch', oldFile, null, patchFile],
  ];
  for (const [name, ...operands] of cases) {
    for (const link of [false, true]) {
      const target = `kept-${name}${link ? '-link' : ''}`;
      const file = path.join(dir, target);
      if (link) {
        fs.writeFileSync(path.join(dir, `${target}.real`), 'keep');
        fs.symlinkSync(`${target}.real`, file);
      } else {
        fs.writeFileSync(file, 'keep');
      }
      const args = [name, ...operands.map((o) => o ?? target)];
      if (name === 'diff') args.push(target);
      const label = `${args.join(' ')}${link ? ' (a link)' : ''}`;
      const kept = cli(args);
      assert.equal(kept.status, 3, label);
      assert.equal(kept.stdout, '', label);
      assert.equal(kept.stderr,
        `bindelta: Output file exists: ${target}; use -f to replace it (EEXIST)\n`, label);
      assert.equal(fs.readFileSync(file, 'utf8'), 'keep', label);
      assert.equal(fs.lstatSync(file).isSymbolicLink(), link, label);

      const forced = cli([args[0], '-f', ...args.slice(1)]);
      assert.equal(forced.status, 0, `${label} -f: ${forced.stderr}`);
      assert.notEqual(fs.readFileSync(file, 'utf8'), 'keep', label);
    }
  }
  // What -f replaced is right.
  assert.ok(fs.readFileSync(path.join(dir, 'kept-patch')).equals(fs.readFileSync(path.join(dir, newFile))));
  assert.equal(cli(['verify', oldFile, newFile, 'kept-diff']).status, 0);
});

test('a device, FIFO or socket at the output is refused and left as it was', (t) => {
  const scratch = fs.mkdtempSync(path.join(dir, 'special-'));
  const fifo = path.join(scratch, 'fifo');
  spawnSync('mkfifo', [fifo]);
  fs.symlinkSync('fifo', path.join(scratch, 'fifo-link'));
  const targets = [[fifo, (s) => s.isFIFO()], [path.join(scratch, 'fifo-link'), (s) => s.isFIFO()],
    ['/dev/null', (s) => s.isCharacterDevice() && s.rdev === fs.statSync('/dev/null').rdev]];
  // A device node of our own, where we may make one.
  const node = path.join(scratch, 'null');
  if (spawnSync('mknod', [node, 'c', '1', '3']).status === 0) {
    targets.push([node, (s) => s.isCharacterDevice()]);
  } else {
    t.diagnostic('mknod not permitted: device node case skipped');
  }
  const ofType = (file, is) => is(fs.statSync(file)) && fs.lstatSync(file).isSymbolicLink() === file.endsWith('-link');
  for (const [target, is] of targets) {
    assert.ok(ofType(target, is), target);
    for (const [args, operand] of [
      [['diff', oldFile, newFile, target], 'PATCH'],
      [['diff', '-f', oldFile, newFile, target], 'PATCH'],
      [['patch', oldFile, target, patchFile], 'NEW'],
      [['patch', '--force', oldFile, target, patchFile], 'NEW'],
    ]) {
      const label = args.join(' ');
      const r = cli(args, { timeout: 30_000 });
      assert.equal(r.status, 3, `${label}: ${r.stderr}`);
      assert.equal(r.stderr, `bindelta: Path is not a file: ${target}; ` +
        `to write to standard output, give - as ${operand} (GenericFailure)\n`, label);
      assert.ok(ofType(target, is), `${label}: ${target} changed`);
    }
  }
  assert.deepEqual(fs.readdirSync('/dev/shm').filter((n) => /^bsdiff_(fifo|null)/.test(n)), []);
});

// The descriptor links of the machine, read only: no test may change them.
const DESCRIPTOR_LINKS = ['/dev/stdout', '/dev/stderr', '/dev/stdin', '/dev/fd'];
function descriptorLinks() {
  return DESCRIPTOR_LINKS.map((link) => {
    const entry = fs.lstatSync(link, { throwIfNoEntry: false });
    return [link, entry === undefined ? 'missing' : entry.isSymbolicLink() ? fs.readlinkSync(link) : 'not a link'];
  });
}

test('/dev/stdout, /dev/fd/1 and /proc/self/fd/1 are standard output, as -; other descriptors are refused', async (t) => {
  const before = descriptorLinks();
  t.after(() => assert.deepEqual(descriptorLinks(), before));
  fs.symlinkSync('/dev/stdout', path.join(dir, 'stdout-link'));
  const bytes = (name) => fs.readFileSync(path.join(dir, name));
  // Standard output is a pipe here, standard error too.
  for (const name of ['/dev/stdout', '/dev/fd/1', '/proc/self/fd/1', '/proc/thread-self/fd/1', '/dev/../dev/./stdout', 'stdout-link']) {
    for (const [args, expected] of [
      [['diff', oldFile, newFile, name], patchFile],
      [['diff', '-f', oldFile, newFile, name], patchFile],
      [['patch', oldFile, name, patchFile], newFile],
      [['patch', '--json', '-f', oldFile, name, patchFile], newFile],
    ]) {
      const label = args.join(' ');
      const r = cli(args, { encoding: 'buffer' });
      assert.equal(r.status, 0, `${label}: ${r.stderr}`);
      assert.ok(r.stdout.equals(bytes(expected)), label);
      // The results go to standard error, as they do for -.
      assert.match(String(r.stderr), args[0] === 'diff' ? /^old size/ : /newSize|^new size/, label);
    }
  }
  assert.equal(fs.readlinkSync(path.join(dir, 'stdout-link')), '/dev/stdout');
  // Any other descriptor is not a file to put an output in, whatever it is open on.
  for (const name of ['/dev/stderr', '/dev/fd/2', '/dev/stdin', '/proc/self/fd/0', '/proc/1/fd/1']) {
    for (const [args, operand] of [[['diff', '-f', oldFile, newFile, name], 'PATCH'], [['patch', oldFile, name, patchFile], 'NEW']]) {
      const label = args.join(' ');
      const r = cli(args, { stdio: ['ignore', 'pipe', 'pipe'] });
      assert.equal(r.status, 3, `${label}: ${r.stderr}`);
      assert.equal(r.stdout, '', label);
      assert.equal(r.stderr, `bindelta: Path is not a file: ${name}; to write to standard output, give - as ${operand} (GenericFailure)\n`, label);
    }
  }
  assert.equal(cli(['patch', '--mode', '644', oldFile, '/dev/stdout', patchFile]).status, 2);
});

// Root only: a private mount namespace with a /dev of its own (a tmpfs with
// the descriptor links and a /dev/shm), where a command that replaced a link
// would change nothing of the machine's.
const privateDev = (() => {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'needs root to mount a /dev of its own';
  const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'mount', '-t', 'tmpfs', 'tmpfs', '/dev']);
  return probe.error || probe.status !== 0 ? 'cannot mount in a private mount namespace here' : false;
})();
const DEV_SETUP = [
  'mount -t tmpfs -o mode=755 bindelta-test-dev /dev',
  'mkdir -m 1777 /dev/shm',
  'ln -s /proc/self/fd /dev/fd',
  ...['stdin', 'stdout', 'stderr'].map((name, fd) => `ln -s /proc/self/fd/${fd} /dev/${name}`),
].join('\n');

test('with standard output or error on a file, the links /dev/stdout and /dev/stderr stay links', { skip: privateDev }, () => {
  const before = descriptorLinks();
  const cases = [
    // command, with its redirections; status; where the data or the message went and what it is
    ['"$B" patch -f old.bin /dev/stdout old-new.patch > to.file', 0, 'to.file', () => fs.readFileSync(path.join(dir, newFile))],
    ['"$B" patch old.bin /dev/stdout old-new.patch > to.file', 0, 'to.file', () => fs.readFileSync(path.join(dir, newFile))],
    ['"$B" diff -f old.bin new.bin /dev/fd/1 > to.file', 0, 'to.file', () => fs.readFileSync(path.join(dir, patchFile))],
    ['"$B" patch -f old.bin /dev/stderr old-new.patch 2> to.file', 3, 'to.file',
      () => Buffer.from('bindelta: Path is not a file: /dev/stderr; to write to standard output, give - as NEW (GenericFailure)\n')],
    ['"$B" diff -f old.bin new.bin /proc/self/fd/2 2> to.file', 3, 'to.file',
      () => Buffer.from('bindelta: Path is not a file: /proc/self/fd/2; to write to standard output, give - as PATCH (GenericFailure)\n')],
  ];
  for (const [command, status, file, expected] of cases) {
    const script = `${DEV_SETUP}\n${command}\necho $? > ns.status\n` +
      `for l in ${DESCRIPTOR_LINKS.join(' ')}; do if [ -L $l ]; then readlink $l; else echo "not a link"; fi; done > ns.links\n` +
      'ls -A /dev/shm > ns.shm';
    const r = spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script],
      { cwd: dir, encoding: 'utf8', env: { ...process.env, B: BIN } });
    assert.equal(r.status, 0, `${command}: ${r.stderr}`);
    const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
    assert.equal(Number(read('ns.status')), status, `${command}: ${read(file)}`);
    assert.deepEqual(read('ns.links').trimEnd().split('\n'),
      ['/proc/self/fd/1', '/proc/self/fd/2', '/proc/self/fd/0', '/proc/self/fd'], command);
    assert.ok(fs.readFileSync(path.join(dir, file)).equals(expected()), command);
    assert.equal(read('ns.shm'), '', command);
  }
  assert.deepEqual(descriptorLinks(), before);
});

test('patch gives NEW the permission bits of OLD, or those of --mode', async (t) => {
  const script = (word) => `#!/bin/sh\necho ${word}\n${'# padding\n'.repeat(50)}`;
  fs.writeFileSync(path.join(dir, 'app.old'), script('one'));
  fs.writeFileSync(path.join(dir, 'app.new'), script('two'));
  assert.equal(cli(['diff', 'app.old', 'app.new', 'app.patch']).status, 0);
  // Under umask 022 the module alone would give 0644 every time.
  const cases = [
    [0o755, [], 0o755],
    [0o700, [], 0o700],
    [0o640, [], 0o640],
    [0o600, [], 0o600],
    [0o644, ['--mode', '755'], 0o755],
    [0o755, ['--mode', '0600'], 0o600],
    [0o755, ['--mode', '4'], 0o004],
  ];
  for (const [oldMode, extra, expected] of cases) {
    const label = `${oldMode.toString(8)} ${extra.join(' ')}`;
    fs.chmodSync(path.join(dir, 'app.old'), oldMode);
    fs.rmSync(path.join(dir, 'app'), { force: true });
    const r = spawnSync('sh', ['-c', 'umask 022; exec "$@"', 'sh', BIN, 'patch', ...extra,
      'app.old', 'app', 'app.patch'], { cwd: dir, encoding: 'utf8' });
    assert.equal(r.status, 0, `${label}: ${r.stderr}`);
    assert.equal(fs.statSync(path.join(dir, 'app')).mode & 0o7777, expected, label);
  }
  await t.test('an executable stays executable and runs, also patched in place', () => {
    fs.chmodSync(path.join(dir, 'app.old'), 0o755);
    fs.rmSync(path.join(dir, 'app'), { force: true });
    assert.equal(cli(['patch', 'app.old', 'app', 'app.patch']).status, 0);
    assert.equal(spawnSync(path.join(dir, 'app'), { encoding: 'utf8' }).stdout, 'two\n');
    fs.copyFileSync(path.join(dir, 'app.old'), path.join(dir, 'inplace'));
    fs.chmodSync(path.join(dir, 'inplace'), 0o750);
    const r = cli(['patch', '-f', 'inplace', 'inplace', 'app.patch']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(fs.statSync(path.join(dir, 'inplace')).mode & 0o777, 0o750);
    assert.equal(spawnSync(path.join(dir, 'inplace'), { encoding: 'utf8' }).stdout, 'two\n');
  });
});

test('- stands for standard output and input, through private files that do not stay', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-cli-tmp-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const env = { ...process.env, TMPDIR: tmp };
  const run = (args, input) => cli(args, { env, input, encoding: 'buffer' });
  const bytes = (name) => fs.readFileSync(path.join(dir, name));
  const shell = (command) => spawnSync('bash', ['-c', `set -o pipefail; ${command}`],
    { cwd: dir, env: { ...env, B: BIN }, encoding: 'buffer' });
  t.afterEach(() => assert.deepEqual(fs.readdirSync(tmp), []));

  await t.test('diff OLD NEW - writes the patch to standard output, the results to standard error', () => {
    const r = run(['diff', oldFile, newFile, '-']);
    assert.equal(r.status, 0, String(r.stderr));
    assert.ok(r.stdout.equals(bytes(patchFile)));
    const rows = parseTable(String(r.stderr));
    assert.equal(rows['patch size'], String(bytes(patchFile).length));
    const q = run(['diff', '-q', oldFile, newFile, '-']);
    assert.ok(q.stdout.equals(bytes(patchFile)));
    assert.equal(q.stderr.length, 0);
    const j = run(['diff', '--json', oldFile, newFile, '-']);
    assert.equal(JSON.parse(String(j.stderr)).patchSize, bytes(patchFile).length);
  });

  await t.test('patch OLD - PATCH writes the new file to standard output', () => {
    const r = run(['patch', '--json', oldFile, '-', patchFile]);
    assert.equal(r.status, 0, String(r.stderr));
    assert.ok(r.stdout.equals(bytes(newFile)));
    assert.equal(JSON.parse(String(r.stderr)).newSize, bytes(newFile).length);
  });

  await t.test('patch and verify read PATCH - from standard input', () => {
    const r = run(['patch', oldFile, 'from-stdin.bin', '-'], bytes(patchFile));
    assert.equal(r.status, 0, String(r.stderr));
    assert.ok(bytes('from-stdin.bin').equals(bytes(newFile)));
    const yes = run(['verify', oldFile, newFile, '-'], bytes(patchFile));
    assert.equal(yes.status, 0, String(yes.stderr));
    assert.equal(String(yes.stdout), `- turns ${oldFile} into ${newFile}\n`);
    const no = run(['verify', oldFile, oldFile, '-'], bytes(patchFile));
    assert.equal(no.status, 1, String(no.stderr));
  });

  await t.test('diff a b - | patch a - - reproduces b', () => {
    const r = shell(`"$B" diff ${oldFile} ${newFile} - | "$B" patch ${oldFile} - - > piped.bin`);
    assert.equal(r.status, 0, String(r.stderr));
    assert.ok(bytes('piped.bin').equals(bytes(newFile)));
    // And a patch made through the pipe verifies.
    const v = shell(`"$B" diff -q ${oldFile} ${newFile} - | "$B" verify -q ${oldFile} ${newFile} -`);
    assert.equal(v.status, 0, String(v.stderr));
    assert.equal(v.stdout.length + v.stderr.length, 0);
  });

  await t.test('a damaged patch on standard input fails naming -, and writes nothing', () => {
    for (const args of [['patch', oldFile, 'never-stdin.bin', '-'], ['patch', oldFile, '-', '-'],
      ['verify', oldFile, newFile, '-']]) {
      const r = run(args, Buffer.from('this is not a patch'));
      assert.equal(r.status, 3, args.join(' '));
      assert.match(String(r.stderr), /^bindelta: -: .+\n$/, args.join(' '));
      assert.doesNotMatch(String(r.stderr), new RegExp(tmp), args.join(' '));
      assert.equal(r.stdout.length, 0, args.join(' '));
    }
    assert.equal(fs.existsSync(path.join(dir, 'never-stdin.bin')), false);
    const j = run(['verify', '--json', oldFile, newFile, '-'], Buffer.from('junk'));
    assert.equal(j.stdout.length, 0);
    assert.equal(JSON.parse(String(j.stderr)).error.path, '-');
  });
});

test('--max-size bounds what patch and verify take from standard input', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-cli-tmp-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const env = { ...process.env, TMPDIR: tmp };
  // Runs the command with `feed(stdin)` writing its standard input; resolves
  // with the status, the output and how many bytes the writes got through.
  const withInput = (args, feed) => new Promise((resolve, reject) => {
    const child = spawn(BIN, args, { cwd: dir, env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('latin1').on('data', (chunk) => { stdout += chunk; });
    child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
    child.stdin.on('error', () => {}); // EPIPE once the command stops reading
    const fed = feed(child.stdin);
    child.on('error', reject);
    child.on('close', async (status) => resolve({ status, stdout, stderr, fed: await fed }));
  });
  const bytes = (name) => fs.readFileSync(path.join(dir, name));

  // The longest patch a diff writes for an output of `size` bytes: an entry
  // for each byte and one more, stored without compression.
  const size = 64 * 1024;
  const data = random(5, size);
  const parts = [entry(0, 0, 0)];
  for (let i = 0; i < size; i++) parts.push(entry(0, 1, 0), data.subarray(i, i + 1));
  fs.writeFileSync(path.join(dir, 'longest.patch'), zeroRunFrame([Buffer.concat(parts)]));
  fs.writeFileSync(path.join(dir, 'longest.new'), data);
  const send = (name) => (stdin) => new Promise((resolve) => {
    const source = fs.createReadStream(path.join(dir, name));
    stdin.on('close', () => resolve(source.bytesRead));
    source.pipe(stdin);
  });

  await t.test('a patch within the bound of its output is read whole', async () => {
    for (const args of [['patch', '--max-size', String(size), oldFile, 'longest.out', '-'],
      ['verify', '--max-size', `${size / 1024}K`, oldFile, 'longest.new', '-']]) {
      const r = await withInput(args, send('longest.patch'));
      assert.equal(r.status, 0, `${args.join(' ')}: ${r.stderr}`);
    }
    assert.ok(bytes('longest.out').equals(data));
    assert.deepEqual(fs.readdirSync(tmp), []);
  });

  await t.test('a longer one fails once it passes the bound', async () => {
    const limit = 26 * 1024 + 64 * 1024;
    const r = await withInput(['patch', '--max-size', '1K', oldFile, 'never-capped.bin', '-'], send('longest.patch'));
    assert.equal(r.status, 3, r.stderr);
    assert.equal(r.stderr, `bindelta: -: the patch is longer than ${limit} bytes, the most that an output ` +
      'of at most 1024 bytes (--max-size) can need (GenericFailure)\n');
    assert.equal(fs.existsSync(path.join(dir, 'never-capped.bin')), false);
    assert.deepEqual(fs.readdirSync(tmp), []);
  });

  await t.test('an endless patch on standard input stops being read', async () => {
    const total = 32 * 1024 * 1024;
    const chunk = Buffer.from('y\n'.repeat(32 * 1024));
    // Writes up to `total` bytes, each chunk once the last one is taken.
    const endless = (stdin) => new Promise((resolve) => {
      let fed = 0;
      const next = () => {
        if (stdin.destroyed) return resolve(fed);
        if (fed >= total) return stdin.end(() => resolve(fed));
        stdin.write(chunk, (err) => {
          if (err) return resolve(fed);
          fed += chunk.length;
          next();
        });
      };
      next();
    });
    for (const [args, json] of [[['patch', '--max-size', '1K', oldFile, 'never-capped.bin', '-'], false],
      [['verify', '--json', '--max-size', '1K', oldFile, newFile, '-'], true]]) {
      const label = args.join(' ');
      const r = await withInput(args, endless);
      assert.equal(r.status, 3, `${label}: ${r.stderr}`);
      assert.ok(r.fed < 4 * 1024 * 1024, `${label}: read ${r.fed} bytes`);
      const message = json ? JSON.parse(r.stderr).error.message : r.stderr;
      assert.match(message, /the patch is longer than 92160 bytes/, label);
      assert.deepEqual(fs.readdirSync(tmp), [], label);
    }
    assert.equal(fs.existsSync(path.join(dir, 'never-capped.bin')), false);
  });
});

test('a progress report that comes after the bar was stopped draws nothing and holds no timer', () => {
  const r = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'late-report-child.js')],
    { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.error, undefined, 'the process did not exit by itself');
  assert.equal(r.status, 0, r.stderr);
});
