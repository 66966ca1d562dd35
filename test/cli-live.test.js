'use strict';

// The command line on the module's long-operation options: the progress bar,
// abort on SIGINT, SIGTERM and SIGHUP with nothing left behind, the level,
// the checksum and the output cap. Runs the command as a user's shell would,
// on a terminal through script(1) where one is needed.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { entry, fixture, zeroRunFrame } = require('./helpers');

const BIN = path.join(__dirname, '..', 'bin', 'bindelta.js');
const haveScript = spawnSync('script', ['--version']).status === 0;
const haveZstd = spawnSync('zstd', ['--version']).status === 0;

// These tests need the module's options object. A module that ignores it
// makes the probe's diff instead of rejecting at once with an AbortError.
const ask = (what) => spawnSync(process.execPath, [fixture('options-probe.js'), path.join(__dirname, '..'), what],
  { encoding: 'utf8' }).stdout.trim();
const probe = ask('signal');
const skip = probe !== 'AbortError' && 'the module ignores the options of diff, patch and verifyPatch';

// The output cap is the module's: a patch capped below its output must fail.
const capSkip = skip || (ask('cap') !== 'capped' &&
  'the module does not cap the output of patch and verifyPatch yet (maxOutputSize is accepted but not enforced)');

let dir;   // the inputs and targets (not on /dev/shm's file system: outputs are staged beside them)
let tmp;   // TMPDIR of every run
let env;

// A pair whose diff takes a few seconds: 48 MiB of random bytes and a copy
// with a change every 64 KiB.
const BIG = 48 * 1024 * 1024;

before(() => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-live-'));
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-live-tmp-'));
  env = { ...process.env, TMPDIR: tmp };
  const old = crypto.randomBytes(BIG);
  const changed = Buffer.from(old);
  for (let i = 0; i < changed.length; i += 65536) changed[i] ^= 0xff;
  fs.writeFileSync(path.join(dir, 'big.old'), old);
  fs.writeFileSync(path.join(dir, 'big.new'), changed);
  // A patch whose output is large and cheap to make: zeros.
  fs.writeFileSync(path.join(dir, 'zeros.old'), Buffer.alloc(1024 * 1024));
  fs.writeFileSync(path.join(dir, 'zeros.new'), Buffer.alloc(768 * 1024 * 1024));
  // Made by hand (a diff of it takes minutes): 768 entries, each the whole
  // old file again as diff bytes of zero, then back to its start.
  const parts = [];
  for (let i = 0; i < 768; i++) parts.push(entry(1024 * 1024, 0, -1024 * 1024), 1024 * 1024);
  fs.writeFileSync(path.join(dir, 'zeros.patch'), zeroRunFrame(parts));
  assert.equal(run(['verify', 'zeros.old', 'zeros.new', 'zeros.patch']).status, 0);
  // A compressible pair for the levels.
  const text = Buffer.from(Array.from({ length: 40000 }, (_, i) => `line ${i} ${i * 7919 % 10007}\n`).join(''));
  fs.writeFileSync(path.join(dir, 'text.old'), text);
  fs.writeFileSync(path.join(dir, 'text.new'), Buffer.concat([text.subarray(0, 200000),
    Buffer.from(Array.from({ length: 5000 }, (_, i) => `new ${i * 31 % 977}\n`).join('')),
    text.subarray(200000)]));
});

after(() => {
  if (skip) return;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
});

function run(args, options = {}) {
  const r = spawnSync(BIN, args, { cwd: dir, env, encoding: 'utf8', maxBuffer: 1 << 30, ...options });
  if (r.error) throw r.error;
  return r;
}

// What an interrupted run may not leave: the module's staging files for the
// output, the command's own files in TMPDIR, anything new in the target's
// directory.
async function assertNothingLeft(outputName, dirBefore) {
  // Other test files and benchmarks stage outputs of the same names on
  // /dev/shm at the same time; those there before the run are theirs, the
  // others go away, what this run left stays.
  const staged = () => fs.readdirSync('/dev/shm')
    .filter((n) => n.startsWith(`bsdiff_${outputName}`) && !dirBefore.shm.includes(n));
  for (let wait = 0; wait < 30 && staged().length > 0; wait++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(staged(), []);
  assert.deepEqual(fs.readdirSync(tmp), []);
  assert.deepEqual(fs.readdirSync(dir).sort(), dirBefore.names);
}

// What assertNothingLeft compares with, taken before the run.
function snapshot() {
  return { names: fs.readdirSync(dir).sort(), shm: fs.readdirSync('/dev/shm') };
}

// Starts the command; resolves `seen` once `pattern` appears in what it
// prints (standard error, or the terminal's output through script).
function start(args, { terminal = false, pattern }) {
  const child = terminal
    ? spawn('script', ['-qec', [BIN, ...args].map((a) => `'${a}'`).join(' '), '/dev/null'],
      { cwd: dir, env, stdio: ['pipe', 'pipe', 'pipe'] })
    : spawn(BIN, args, { cwd: dir, env, stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  let resolveSeen;
  const seen = new Promise((resolve) => { resolveSeen = resolve; });
  const collect = (chunk) => {
    output += chunk;
    if (pattern.test(output)) resolveSeen();
  };
  child.stdout.setEncoding('latin1').on('data', collect);
  child.stderr.setEncoding('latin1').on('data', collect);
  const done = new Promise((resolve) => child.on('close', (code, signal) => {
    resolve({ code, signal, output, at: performance.now() });
  }));
  return { child, seen, done };
}

test('on a terminal, diff draws the bar, redrawn at most 10 times a second, and erases it', { skip: skip || (!haveScript && 'no script(1)') }, async () => {
  const begin = performance.now();
  const { done } = start(['diff', 'big.old', 'big.new', 'bar.patch'], { terminal: true, pattern: /$^/ });
  const { code, output, at } = await done;
  assert.equal(code, 0, output);
  const seconds = (at - begin) / 1000;
  for (const phase of ['index', 'search']) {
    assert.match(output, new RegExp(`${phase}\\s+\\[[=-]+\\] \\d+% [\\d.]+ (B|KiB|MiB) / [\\d.]+ MiB {2}[\\d.]+ (B|KiB|MiB|GiB)/s {2}\\d+:\\d\\d left`), phase);
  }
  // Each redraw starts at the first column.
  const redraws = output.split('\x1b[1G').length - 1;
  assert.ok(redraws >= 3, `${redraws} redraws`);
  assert.ok(redraws <= Math.ceil(seconds * 10) + 5, `${redraws} redraws in ${seconds.toFixed(1)} s`);
  // Erased: the results follow a cleared line, and no bar text comes after.
  const results = output.slice(output.lastIndexOf('\x1b[2K') + 4).replace(/\r\n/g, '\n');
  assert.match(results, /^old size {4}48\.0 MiB\n/m);
  assert.doesNotMatch(results, /\[[=-]{5,}\]/);
});

test('--progress draws plain lines on a pipe; without it, or with -q, nothing', { skip }, async (t) => {
  const r = run(['diff', '--progress', '-f', 'text.old', 'text.new', 'progress.patch']);
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stderr.trimEnd().split('\n');
  assert.match(lines[0], /^(index|search|write)\s+\[/);
  assert.ok(lines.every((line) => /^(index|search|write)\s+\[[=-]+\] \d+% /.test(line)), r.stderr);
  assert.doesNotMatch(r.stderr, /\x1b/);
  await t.test('patch and verify too', () => {
    for (const args of [['patch', '--progress', '-f', 'text.old', 'progress.bin', 'progress.patch'],
      ['verify', '--progress', 'text.old', 'text.new', 'progress.patch']]) {
      const p = run(args);
      assert.equal(p.status, 0, p.stderr);
      assert.match(p.stderr, /^apply\s+\[/m, args[0]);
    }
  });
  for (const args of [['diff', '-f', 'text.old', 'text.new', 'progress.patch'],
    ['diff', '-q', '--progress', '-f', 'text.old', 'text.new', 'progress.patch']]) {
    assert.equal(run(args).stderr, '', args.join(' '));
  }
});

// Every interruption: which signal, how it is sent, which command.
const INTERRUPTIONS = [
  { name: 'Ctrl-C on a terminal during a diff', signal: 'SIGINT', status: 130, terminal: true,
    args: ['diff', 'big.old', 'big.new', 'int.patch'], output: 'int.patch', pattern: /(index|search) +\[/ },
  { name: 'SIGTERM during a diff', signal: 'SIGTERM', status: 143,
    args: ['diff', '--progress', 'big.old', 'big.new', 'term.patch'], output: 'term.patch', pattern: /^(index|search) +\[/m },
  { name: 'SIGHUP during a diff', signal: 'SIGHUP', status: 129,
    args: ['diff', '--progress', 'big.old', 'big.new', 'hup.patch'], output: 'hup.patch', pattern: /^search +\[/m },
  { name: 'SIGTERM during a diff with --json', signal: 'SIGTERM', status: 143,
    args: ['diff', '--json', '--progress', 'big.old', 'big.new', 'json.patch'], output: 'json.patch', pattern: /^(index|search) +\[/m,
    error: { message: 'interrupted by SIGTERM', code: 'ABORT_ERR', path: null, name: 'AbortError', signal: 'SIGTERM' } },
  { name: 'SIGINT during a diff to standard output', signal: 'SIGINT', status: 130,
    args: ['diff', '--progress', 'big.old', 'big.new', '-'], output: 'patch', pattern: /^index +\[/m },
  // The output is written as it is made, during the apply phase.
  { name: 'SIGTERM while a patch over an existing file writes its output', signal: 'SIGTERM', status: 143,
    args: ['patch', '-f', '--progress', 'zeros.old', 'target.bin', 'zeros.patch'], output: 'target.bin', pattern: /^apply +\[/m, existing: 'target.bin' },
  { name: 'SIGINT during a patch from standard input to standard output', signal: 'SIGINT', status: 130,
    args: ['patch', '--progress', 'zeros.old', '-', '-'], output: 'new', pattern: /^apply +\[/m, stdin: 'zeros.patch' },
];

for (const c of INTERRUPTIONS) {
  test(`${c.name}: exit ${c.status}, promptly, nothing left, target untouched`, { skip: skip || (c.terminal && !haveScript && 'no script(1)') }, async () => {
    if (c.existing) fs.writeFileSync(path.join(dir, c.existing), 'keep');
    const before = snapshot();
    const { child, seen, done } = start(c.args, { terminal: c.terminal, pattern: c.pattern });
    if (c.stdin) fs.createReadStream(path.join(dir, c.stdin)).pipe(child.stdin);
    await seen;
    const sent = performance.now();
    if (c.terminal) child.stdin.write('\x03');
    else child.kill(c.signal);
    const { code, output, at } = await done;
    assert.equal(code, c.status, output.slice(-2000));
    assert.ok(at - sent < 2000, `took ${Math.round(at - sent)} ms to stop`);
    await assertNothingLeft(c.output, before);
    // With --json the error is the last line, on standard error.
    if (c.error) assert.deepEqual(JSON.parse(output.trimEnd().split('\n').pop()).error, c.error);
    if (c.existing) assert.equal(fs.readFileSync(path.join(dir, c.existing), 'utf8'), 'keep');
  });
}

test('a second Ctrl-C while the first abort is under way exits at once', { skip }, async () => {
  const before = snapshot();
  const { child, seen, done } = start(['patch', '--progress', 'zeros.old', '-', '-'], { pattern: /^apply +\[/m });
  fs.createReadStream(path.join(dir, 'zeros.patch')).pipe(child.stdin);
  await seen;
  child.kill('SIGINT');
  child.kill('SIGINT');
  const { code } = await done;
  assert.equal(code, 130);
  await assertNothingLeft('new', before);
});

test('--level and -N set the zstd level, --checksum adds the frame checksum', { skip }, () => {
  const sizes = {};
  for (const [label, flags] of [['default', []], ['1', ['-1']], ['19', ['--level', '19']], ['-19', ['-19']], ['22', ['--level', '22']]]) {
    const name = `level-${label}.patch`;
    const r = run(['diff', ...flags, 'text.old', 'text.new', name]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(run(['verify', 'text.old', 'text.new', name]).status, 0, label);
    sizes[label] = fs.statSync(path.join(dir, name)).size;
    if (haveZstd) {
      assert.equal(spawnSync('zstd', ['-t', '-q', path.join(dir, name)]).status, 0, `zstd -t ${label}`);
    }
  }
  assert.ok(sizes['19'] < sizes.default && sizes.default < sizes['1'], JSON.stringify(sizes));
  assert.ok(fs.readFileSync(path.join(dir, 'level-19.patch')).equals(fs.readFileSync(path.join(dir, 'level--19.patch'))));

  // The frame header descriptor follows the 4-byte magic; bit 2 is the checksum flag.
  const flag = (name) => (fs.readFileSync(path.join(dir, name))[4] & 0x04) !== 0;
  assert.equal(flag('level-default.patch'), false);
  assert.equal(run(['diff', '--checksum', 'text.old', 'text.new', 'sum.patch']).status, 0);
  assert.equal(flag('sum.patch'), true);
  assert.equal(run(['patch', 'text.old', 'sum.bin', 'sum.patch']).status, 0);
  assert.ok(fs.readFileSync(path.join(dir, 'sum.bin')).equals(fs.readFileSync(path.join(dir, 'text.new'))));
});

test('--max-size fails a patch or verify that would produce more, writing nothing', { skip: capSkip }, () => {
  const size = fs.statSync(path.join(dir, 'text.new')).size;
  for (const args of [['patch', '--max-size', String(size - 1), 'text.old', 'capped.bin', 'level-default.patch'],
    ['verify', '--max-size', String(size - 1), 'text.old', 'text.new', 'level-default.patch'],
    ['patch', '--max-size', '1K', 'zeros.old', 'capped.bin', 'zeros.patch']]) {
    const r = run(args);
    assert.equal(r.status, 3, `${args.join(' ')}: ${r.stderr}`);
    assert.equal(fs.existsSync(path.join(dir, 'capped.bin')), false);
  }
  assert.equal(run(['patch', '--max-size', String(size), 'text.old', 'capped.bin', 'level-default.patch']).status, 0);
});
