'use strict';
// Outputs and paths while something else moves under them: another user
// swapping links at the output path or watching the staging directory, a
// clean-up removing staged files, the program changing its current
// directory. Races that need another user or a mount namespace run as root
// only (with user nobody as the other side, /dev/shm a tmpfs of a private
// mount namespace) and skip otherwise.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const bindelta = require('..');
const { fixtureCopy, scratchDir, leftovers, random, NOBODY, whyNoNobody, whyNoNamespace: whyNoMount } = require('./helpers');

const ROOT = path.join(__dirname, '..');
const BIN = path.join(ROOT, 'bin', 'bindelta.js');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function whyNoNamespace() {
  return whyNoMount() || whyNoNobody();
}

// A scratch directory that user nobody can enter.
function openScratch(t, prefix) {
  const dir = scratchDir(t, prefix);
  fs.chmodSync(dir, 0o755);
  return dir;
}

function inNamespace(what) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-races-'));
  fs.chmodSync(work, 0o755);
  try {
    const r = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath,
      path.join(__dirname, 'fixtures', 'shm-race-child.js'), what, work], { encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, r.stderr);
    const report = JSON.parse(r.stdout);
    assert.equal(report.failed, undefined, report.failed);
    return report;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

for (const [what, where] of [['watch', '/dev/shm'], ['watch-tmpdir', '$TMPDIR (no /dev/shm) on the target\'s file system']]) {
  test(`as root with umask 022, nobody watching ${where} opens no staged file of an output bound for a 0700 directory`,
    { skip: whyNoNamespace() }, () => {
      const report = inNamespace(what);
      assert.deepEqual(report.failures, []);
      assert.deepEqual(report.read, [], 'nobody read staged bytes');
      assert.equal(report.mode, 0o644);
      assert.deepEqual(report.left, []);
    });
}

test('a clean-up removing /dev/shm/bsdiff_* files while a diff and a patch run does not make them fail',
  { skip: whyNoNamespace() }, () => {
    const report = inNamespace('remove');
    assert.equal(report.diff, null, 'the diff failed');
    assert.equal(report.patch, null, 'the patch failed');
    assert.equal(report.right, true);
    assert.deepEqual(report.workEntries, ['new', 'old', 'out.patch', 'rebuilt']);
  });

test('the CLI\'s --mode (and OLD\'s mode) land on the file it wrote, never on a link swapped in by another user',
  { skip: whyNoNobody() }, async (t) => {
    const dir = openScratch(t, 'bindelta-mode-race-');
    const oldPath = path.join(dir, 'old');
    fs.writeFileSync(oldPath, random(7, 20000));
    fs.chmodSync(oldPath, 0o644);
    const patchPath = path.join(dir, 'p');
    bindelta.diffSync(oldPath, oldPath, patchPath);
    const victim = path.join(dir, 'victim');
    fs.writeFileSync(victim, 'root only');
    fs.chmodSync(victim, 0o600);
    const attack = path.join(dir, 'attack');
    fs.mkdirSync(attack);
    fs.chownSync(attack, NOBODY, NOBODY);
    const out = path.join(attack, 'out');

    const swapper = spawn('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', process.execPath,
      fixtureCopy('link-swapper.js', dir), victim, out], { stdio: ['ignore', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => swapper.on('exit', resolve));
    try {
      await new Promise((resolve) => swapper.stdout.once('data', resolve));
      for (let run = 0; run < 16; run++) {
        const extra = run % 2 === 0 ? ['--mode', '4777'] : [];
        const r = spawnSync(process.execPath, [BIN, 'patch', '-f', ...extra, oldPath, out, patchPath], { encoding: 'utf8' });
        assert.equal(r.status, 0, r.stderr);
        const st = fs.statSync(victim);
        assert.equal(st.mode & 0o7777, 0o600, `run ${run}: the victim's mode changed`);
      }
    } finally {
      // Stopped before the scratch directory is removed, and the victim
      // made harmless whatever happened.
      swapper.kill('SIGKILL');
      await exited;
      fs.chmodSync(victim, 0o600);
    }
    assert.equal(fs.readFileSync(victim, 'utf8'), 'root only');
  });

test('the mode option gives the output exactly those bits, set-user-ID included, whatever the umask', async (t) => {
  const dir = scratchDir(t);
  const oldPath = path.join(dir, 'old');
  fs.writeFileSync(oldPath, random(8, 5000));
  const patchPath = path.join(dir, 'p');
  bindelta.diffSync(oldPath, oldPath, patchPath);
  const umask = process.umask(0o077);
  try {
    for (const mode of [0o4755, 0o644, 0o600, 0o000, 0o1777]) {
      await bindelta.patch(oldPath, path.join(dir, 'new'), patchPath, { mode });
      assert.equal(fs.statSync(path.join(dir, 'new')).mode & 0o7777, mode, `patch, mode ${mode.toString(8)}`);
      await bindelta.diff(oldPath, oldPath, path.join(dir, 'd.patch'), { mode });
      assert.equal(fs.statSync(path.join(dir, 'd.patch')).mode & 0o7777, mode, `diff, mode ${mode.toString(8)}`);
    }
    // Without it: 0666 reduced by the umask, as always.
    await bindelta.patch(oldPath, path.join(dir, 'plain'), patchPath);
    assert.equal(fs.statSync(path.join(dir, 'plain')).mode & 0o7777, 0o600);
  } finally {
    process.umask(umask);
  }
  assert.ok(fs.readFileSync(path.join(dir, 'd.patch')).length > 0);

  for (const [mode, code] of [['755', 'ERR_INVALID_ARG_TYPE'], [-1, 'ERR_INVALID_ARG_VALUE'],
    [0o10000, 'ERR_INVALID_ARG_VALUE'], [1.5, 'ERR_INVALID_ARG_VALUE'], [null, 'ERR_INVALID_ARG_TYPE']]) {
    for (const call of [() => bindelta.patch(oldPath, path.join(dir, 'never'), patchPath, { mode }),
      () => bindelta.diff(oldPath, oldPath, path.join(dir, 'never'), { mode })]) {
      assert.throws(call, { name: 'TypeError', code, message: /^The "options\.mode" property must be an integer from 0 to 0o7777/ },
        `mode ${mode}`);
    }
  }
  assert.equal(fs.existsSync(path.join(dir, 'never')), false);
});

test('tasks with relative paths work where they were called while the program changes directory', async (t) => {
  const home = scratchDir(t, 'bindelta-chdir-home-');
  const away = scratchDir(t, 'bindelta-chdir-away-');
  const start = process.cwd();
  t.after(() => process.chdir(start));
  fs.writeFileSync(path.join(home, 'old'), random(9, 40000));
  const next = random(9, 40000);
  next.fill(7, 1000, 1200);
  fs.writeFileSync(path.join(home, 'new'), next);
  bindelta.diffSync(path.join(home, 'old'), path.join(home, 'new'), path.join(home, 'p'));

  process.chdir(home);
  let moving = true;
  const mover = (async () => {
    for (let i = 0; moving; i++) {
      process.chdir(i % 2 === 0 ? away : home);
      await new Promise(setImmediate);
    }
  })();
  const failures = [];
  const note = (promise) => promise.catch((e) => { failures.push(e.message); });
  try {
    for (let round = 0; round < 25; round++) {
      // Each call is made in `home`; the directory changes right after.
      process.chdir(home);
      const calls = [];
      for (let i = 0; i < 4; i++) {
        calls.push(note(bindelta.diff('old', 'new', `d${round}-${i}.patch`)));
        calls.push(note(bindelta.patch('old', `n${round}-${i}`, 'p')));
        calls.push(note(bindelta.verifyPatch('old', 'new', 'p').then((same) => assert.equal(same, true))));
      }
      await Promise.all(calls);
    }
  } finally {
    moving = false;
    await mover;
    process.chdir(start);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(fs.readdirSync(away), []);
  assert.equal(fs.readdirSync(home).length, 3 + 25 * 4 * 2);
  assert.ok(fs.readFileSync(path.join(home, 'n24-3')).equals(next));
  assert.deepEqual(fs.readdirSync(home).filter((name) => name.startsWith('bsdiff_')), []);
  assert.deepEqual(leftovers('d'), []);
  assert.deepEqual(leftovers('n'), []);
});
