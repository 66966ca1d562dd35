'use strict';

// The command line's parsing and help: the usage texts, the version, and the
// mistakes in the arguments that stop it before it does anything. Runs the
// bindelta command in child processes, as a user's shell would.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { CLI_FILES, cliScratchHooks } = require('./helpers');

const VERSION = require('../package.json').version;
const COMMANDS = ['diff', 'patch', 'verify', 'info', 'ratio'];
const { oldFile, newFile, patchFile } = CLI_FILES;

let dir;
let cli;

cliScratchHooks((made) => ({ dir, cli } = made));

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
