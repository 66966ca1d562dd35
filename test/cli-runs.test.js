'use strict';

// The command line's diff, patch and verify runs on files: what they write and
// print, how they fail, what they do to an output that exists already and to
// one that is not a file, and the permission bits of a patched file. Runs the
// bindelta command in child processes, as a user's shell would.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { BINDELTA: BIN, CLI_FILES, cliScratchHooks, expectedRatio, parseTable } = require('./helpers');

const { oldFile, newFile, patchFile } = CLI_FILES;

let dir;
let cli;

cliScratchHooks((made) => ({ dir, cli } = made));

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
