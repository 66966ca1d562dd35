// The tools under measurement: this module, and the command-line delta tools
// a user would pick instead. Each tool knows whether it is available, its
// version, and how to make a patch and apply one; run.mjs does the timing.
//
// This module is timed inside a child Node process around the call (see
// child.cjs). The peers run as whole processes under GNU time, which gives
// their peak resident memory; their start-up is negligible next to the work.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CHILD = path.join(HERE, 'child.cjs');
// The value after `--name` on the command line, or `fallback`.
export function arg(name, fallback) {
  const args = process.argv.slice(2);
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
}

export const DEFAULT_MODULE = path.resolve(HERE, '..');
const GNU_TIME = '/usr/bin/time';

function firstLine(text) {
  return (text || '').split('\n').find((l) => l.trim())?.trim() ?? '';
}

function which(cmd) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const file = path.join(dir || '.', cmd);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // keep looking
    }
  }
  return null;
}

function debianVersion(pkg) {
  const r = spawnSync('dpkg-query', ['-W', '-f', '${Version}', pkg], { encoding: 'utf8' });
  return r.status === 0 && r.stdout.trim() ? r.stdout.trim() : null;
}

export function gnuTimeAvailable() {
  const r = spawnSync(GNU_TIME, ['-f', '%M', 'true'], { encoding: 'utf8' });
  return r.status === 0 && /^\d+\s*$/m.test(r.stderr);
}

// Runs argv as a whole process; wall time from here, peak RSS and CPU times
// from GNU time when it is there. The time limit is kept by coreutils'
// `timeout` around the program itself: a kill of GNU time alone would leave
// the program running, on the cores the next measurements use.
export function measureProcess(argv, { timeoutMs, withTime }) {
  const statsFile = path.join(fs.mkdtempSync(path.join(process.env.BENCH_WORK_DIR || '/tmp', 'time-')), 'stats');
  const limited = ['timeout', '-s', 'KILL', `${timeoutMs / 1000}`, ...argv];
  const cmd = withTime ? [GNU_TIME, '-f', '%M %U %S', '-o', statsFile, ...limited] : limited;
  const start = process.hrtime.bigint();
  const r = spawnSync(cmd[0], cmd.slice(1), {
    stdio: ['ignore', 'pipe', 'pipe'],
    encoding: 'utf8',
    // A last resort: `timeout` ends the program first.
    timeout: timeoutMs + 10_000,
    killSignal: 'SIGKILL',
    maxBuffer: 16 * 1024 * 1024,
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const out = { seconds };
  if (withTime && fs.existsSync(statsFile)) {
    const last = fs.readFileSync(statsFile, 'utf8').trim().split('\n').at(-1);
    const [rss, user, sys] = last.split(/\s+/).map(Number);
    if (Number.isFinite(rss)) Object.assign(out, { maxRssKiB: rss, userSeconds: user, systemSeconds: sys });
  }
  fs.rmSync(path.dirname(statsFile), { recursive: true, force: true });
  // `timeout` exits with 128 + 9 once it has killed the program.
  if (r.error?.code === 'ETIMEDOUT' || r.signal === 'SIGKILL' || r.status === 137) {
    out.error = `timed out after ${timeoutMs / 1000} s`;
    out.timeout = true;
  } else if (r.error) {
    out.error = r.error.message;
  } else if (r.status !== 0) {
    out.error = `exit status ${r.status}${r.signal ? ` (signal ${r.signal})` : ''}: ${firstLine(r.stderr)}`;
  }
  return out;
}

// Runs one call of the module in a fresh Node process (child.cjs).
export function measureModule(modulePath, op, args, { timeoutMs }) {
  const r = spawnSync(process.execPath, [CHILD, modulePath, op, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    encoding: 'utf8',
    timeout: timeoutMs,
    killSignal: 'SIGKILL',
  });
  if (r.error?.code === 'ETIMEDOUT' || r.signal === 'SIGKILL') {
    return { error: `timed out after ${timeoutMs / 1000} s`, timeout: true };
  }
  let parsed;
  try {
    parsed = JSON.parse(r.stdout.trim().split('\n').at(-1));
  } catch {
    return { error: `child failed (status ${r.status}${r.signal ? `, signal ${r.signal}` : ''}): ${firstLine(r.stderr)}` };
  }
  return parsed;
}

// --long window log for zstd: big enough to reach from the end of the new file
// back to the start of the old one.
function zstdWindowLog(oldSize, newSize) {
  return Math.min(31, Math.max(10, Math.ceil(Math.log2(oldSize + newSize))));
}

// xdelta3 keeps a 64 MiB source window by default; a larger old file gets a
// window that covers it, as a user diffing such files would ask for.
const XDELTA_DEFAULT_SOURCE_WINDOW = 64 * 1024 * 1024;
function xdeltaSourceWindow(oldSize) {
  if (oldSize <= XDELTA_DEFAULT_SOURCE_WINDOW) return [];
  return ['-B', String(2 ** Math.ceil(Math.log2(oldSize)))];
}

// Every tool: name (for --tools), label (for tables), probe() -> { ok, version }
// or { ok: false, reason }, and diff/apply/verify(files, opts) -> measurement.
// `files` holds oldPath, newPath, patchPath, outPath, oldSize, newSize.
export function makeTools({ modulePath = DEFAULT_MODULE, withTime = gnuTimeAvailable() } = {}) {
  // This module with diff options: the patch is applied and verified as any.
  const variant = (name, label, options) => ({
    kind: 'module',
    name,
    label,
    probe() {
      const r = measureModule(modulePath, 'load', [], { timeoutMs: 60_000 });
      if (r.error) return { ok: false, reason: r.error };
      if (r.result?.length) return { ok: false, reason: `${modulePath} has no ${r.result.join(', ')} yet` };
      return { ok: true, version: 'as bindelta' };
    },
    diff: (f, o) => measureModule(modulePath, 'diffAsync', [f.oldPath, f.newPath, f.patchPath, JSON.stringify(options)], o),
    apply: (f, o) => measureModule(modulePath, 'patch', [f.oldPath, f.outPath, f.patchPath], o),
    verify: (f, o) => measureModule(modulePath, 'verify', [f.oldPath, f.newPath, f.patchPath], o),
    commands: `\`await diff(old, new, patch, { ${Object.entries(options).map(([k, v]) => `${k}: ${v}`).join(', ')} })\`, then as bindelta`,
  });

  const peer = (def) => ({
    kind: 'peer',
    ...def,
    probe() {
      const bin = which(def.command);
      if (!bin) return { ok: false, reason: `${def.command} is not installed (${def.install ?? `apt-get install -y ${def.debian}`})` };
      return { ok: true, version: def.version() };
    },
    diff(f, o) {
      return measureProcess(def.diffArgv(f), { ...o, withTime });
    },
    apply(f, o) {
      return measureProcess(def.applyArgv(f), { ...o, withTime });
    },
    commands: def.commands,
  });

  const zstd = (level) => peer({
    name: `zstd${level}`,
    label: `zstd -${level}`,
    command: 'zstd',
    debian: 'zstd',
    version: () => `${firstLine(spawnSync('zstd', ['-V'], { encoding: 'utf8' }).stdout).match(/v[\d.]+/)?.[0] ?? '?'}`
      + (debianVersion('zstd') ? ` (Debian ${debianVersion('zstd')})` : ''),
    diffArgv: (f) => ['zstd', '-q', '-f', `-${level}`, `--long=${zstdWindowLog(f.oldSize, f.newSize)}`,
      `--patch-from=${f.oldPath}`, f.newPath, '-o', f.patchPath],
    applyArgv: (f) => ['zstd', '-q', '-f', '-d', `--long=${zstdWindowLog(f.oldSize, f.newSize)}`,
      `--patch-from=${f.oldPath}`, f.patchPath, '-o', f.outPath],
    commands: `\`zstd -${level} --long=N --patch-from=OLD NEW -o PATCH\`, \`zstd -d --long=N --patch-from=OLD PATCH -o OUT\``
      + ' with N = ceil(log2(old size + new size))',
  });

  return [
    {
      kind: 'module',
      name: 'bindelta',
      label: 'bindelta',
      probe() {
        const r = measureModule(modulePath, 'load', [], { timeoutMs: 60_000 });
        if (r.error) return { ok: false, reason: r.error };
        if (r.result?.length) return { ok: false, reason: `${modulePath} has no ${r.result.join(', ')} yet` };
        const pkg = JSON.parse(fs.readFileSync(path.join(modulePath, 'package.json'), 'utf8'));
        const git = spawnSync('git', ['-C', modulePath, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' });
        const commit = git.status === 0 ? ` (git ${git.stdout.trim()})` : '';
        return { ok: true, version: `${pkg.version}${commit}`, baselineRssKiB: r.maxRssKiB };
      },
      diff: (f, o) => measureModule(modulePath, 'diff', [f.oldPath, f.newPath, f.patchPath], o),
      apply: (f, o) => measureModule(modulePath, 'patch', [f.oldPath, f.outPath, f.patchPath], o),
      verify: (f, o) => measureModule(modulePath, 'verify', [f.oldPath, f.newPath, f.patchPath], o),
      commands: '`diffSync(old, new, patch)`, `patchSync(old, out, patch)`, `verifyPatchSync(old, new, patch)`',
    },
    peer({
      name: 'bsdiff',
      label: 'bsdiff',
      command: 'bsdiff',
      debian: 'bsdiff',
      version: () => (debianVersion('bsdiff') ? `Debian ${debianVersion('bsdiff')}` : '?'),
      diffArgv: (f) => ['bsdiff', f.oldPath, f.newPath, f.patchPath],
      applyArgv: (f) => ['bspatch', f.oldPath, f.outPath, f.patchPath],
      commands: '`bsdiff OLD NEW PATCH`, `bspatch OLD OUT PATCH`',
    }),
    peer({
      name: 'xdelta3',
      label: 'xdelta3',
      command: 'xdelta3',
      debian: 'xdelta3',
      version: () => `${firstLine(spawnSync('xdelta3', ['-V'], { encoding: 'utf8' }).stderr).match(/version ([\d.]+)/)?.[1] ?? '?'}`
        + (debianVersion('xdelta3') ? ` (Debian ${debianVersion('xdelta3')})` : ''),
      diffArgv: (f) => ['xdelta3', '-f', '-e', ...xdeltaSourceWindow(f.oldSize), '-s', f.oldPath, f.newPath, f.patchPath],
      applyArgv: (f) => ['xdelta3', '-f', '-d', ...xdeltaSourceWindow(f.oldSize), '-s', f.oldPath, f.patchPath, f.outPath],
      commands: '`xdelta3 -e -s OLD NEW PATCH`, `xdelta3 -d -s OLD PATCH OUT` (with `-B` covering the old file when it exceeds the default 64 MiB source window)',
    }),
    peer({
      name: 'xdelta3-9',
      label: 'xdelta3 -9',
      command: 'xdelta3',
      debian: 'xdelta3',
      version: () => `${firstLine(spawnSync('xdelta3', ['-V'], { encoding: 'utf8' }).stderr).match(/version ([\d.]+)/)?.[1] ?? '?'}`,
      diffArgv: (f) => ['xdelta3', '-f', '-9', '-e', ...xdeltaSourceWindow(f.oldSize), '-s', f.oldPath, f.newPath, f.patchPath],
      applyArgv: (f) => ['xdelta3', '-f', '-d', ...xdeltaSourceWindow(f.oldSize), '-s', f.oldPath, f.patchPath, f.outPath],
      commands: '`xdelta3 -9 -e -s OLD NEW PATCH`, then as xdelta3',
    }),
    // HDiffPatch is built from its public source by the shared peers
    // script and found on PATH; it is a black box here, never linked.
    ...[['hdiffz', 'hdiffz', []], ['hdiffz-best', 'hdiffz -m-6 -SD zstd-21', ['-m-6', '-SD', '-p-8', '-c-zstd-21-24']]]
      .map(([name, label, flags]) => peer({
        name,
        label,
        command: 'hdiffz',
        install: 'build it with ../shared/peers/build-hdiffpatch.sh DIR and put DIR/HDiffPatch on PATH',
        version: () => firstLine(spawnSync('hdiffz', ['-v'], { encoding: 'utf8' }).stdout).match(/v?[\d.]+/)?.[0] ?? '?',
        diffArgv: (f) => ['hdiffz', ...flags, '-f', f.oldPath, f.newPath, f.patchPath],
        applyArgv: (f) => ['hpatchz', '-f', f.oldPath, f.patchPath, f.outPath],
        commands: `\`hdiffz ${[...flags, '-f'].join(' ')} OLD NEW PATCH\`, \`hpatchz -f OLD PATCH OUT\``,
      })),
    variant('bindelta-f2', 'bindelta format 2', { format: 2 }),
    variant('bindelta-19', 'bindelta -19', { level: 19 }),
    variant('bindelta-19c', 'bindelta -19 checksum', { level: 19, checksum: true }),
    zstd(3),
    zstd(19),
  ];
}
