'use strict';

// The command line on its standard streams: - for standard input and output,
// /dev/stdout and the descriptor links, pipes between two commands, and the
// bound --max-size puts on a patch read from standard input. Runs the
// bindelta command in child processes, as a user's shell would.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { BINDELTA: BIN, CLI_FILES, cliScratchHooks, entry, parseTable, random, zeroRunFrame } = require('./helpers');

const { oldFile, newFile, patchFile } = CLI_FILES;

let dir;
let cli;

// The patch of the pair, which these tests read, is made first.
cliScratchHooks((made) => ({ dir, cli } = made), { withPatch: true });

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
