// The busy-host run: the load runs while the benchmark measures, is recorded
// in the results, and never outlives the run, however the run ends.
//
//   node --test bench/busy.test.mjs      (needs the module built; a few seconds)

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test, { before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { findPair, preparePair } from './corpus.mjs';

const RUN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'run.mjs');

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-busy-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The state letter and CPU ticks of a process, or null once it is gone.
function procStat(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  // Fields from the third on (state, ...); utime and stime are the 14th and 15th.
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], ticks: Number(fields[11]) + Number(fields[12]) };
}

async function assertGone(pid) {
  for (let i = 0; i < 50; i++) {
    const s = procStat(pid);
    if (!s || s.state === 'Z') return;
    await new Promise((r) => setTimeout(r, 100));
  }
  process.kill(pid, 'SIGKILL');
  assert.fail(`the busy load (process ${pid}) outlived the run`);
}

// Runs the benchmark on the smallest pair; `whileBusy(child, pid)` is called
// once the load has started.
function runBench(t, extra, whileBusy) {
  const dir = scratch(t);
  const args = [RUN, '--pairs', 'random1', '--tools', 'bindelta', '--runs', '1',
    '--out', path.join(dir, 'out'), '--work', dir, ...extra];
  // In a process group of its own, as a run started at a terminal is.
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  let busyPid = null;
  const started = new Promise((resolve) => {
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = busyPid === null && stderr.match(/busy host: (\d+) CPU-bound loop\(s\) in process (\d+)/);
      if (m) {
        busyPid = Number(m[2]);
        resolve();
      }
    });
  });
  if (whileBusy) started.then(() => whileBusy(child, busyPid));
  const out = path.join(dir, 'out');
  const results = () => {
    const json = fs.existsSync(out) ? fs.readdirSync(out).find((f) => f.endsWith('.json')) : null;
    return json ? {
      json: JSON.parse(fs.readFileSync(path.join(out, json), 'utf8')),
      markdown: fs.readFileSync(path.join(out, json.replace(/\.json$/, '.md')), 'utf8'),
    } : {};
  };
  return new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      // A load left behind holds the run's stderr open, which would keep
      // 'close' away for good; after a moment, go on without it.
      const timer = setTimeout(() => child.stderr.destroy(), 1000);
      child.once('close', () => {
        clearTimeout(timer);
        resolve({ code, signal, stderr, busyPid, ...results() });
      });
    });
  });
}

// Prepared once here: the runs below go concurrently and would race to make it.
before(() => {
  const prepared = preparePair(findPair('random1'), { log: () => {} });
  assert.ok(prepared.ok, prepared.reason);
});

const half = Math.max(1, Math.floor(os.availableParallelism() / 2));

test('the load is recorded in the results and ends with the run', { concurrency: true }, async (t) => {
  const cases = [
    { busy: ['--busy', '2'], count: 2 },
    { busy: ['--busy=half'], count: half },
    { busy: [], count: 0 },
    { busy: ['--busy', '0'], count: 0 },
  ];
  await Promise.all(cases.map((c) => t.test(c.busy.join(' ') || 'no --busy', async (t) => {
    const r = await runBench(t, c.busy);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.json.settings.busy, c.count);
    if (c.count) {
      assert.match(r.markdown.split('\n')[0], new RegExp(` \\(busy host: ${c.count} of \\d+ cores loaded\\)$`));
      assert.match(r.markdown, new RegExp(`^- Load: \`busy: ${c.count}\``, 'm'));
      await assertGone(r.busyPid);
    } else {
      assert.equal(r.busyPid, null);
      assert.match(r.markdown.split('\n')[0], /^# Benchmark: bindelta against no peers$/);
      assert.doesNotMatch(r.markdown, /^- Load:/m);
    }
  })));
});

test('the load ends however the run ends', { concurrency: true }, async (t) => {
  // The measured steps are synchronous, so the run's own SIGINT and SIGTERM
  // handlers get their turn only between steps or not at all: a signal to the
  // run may end it early (130, 143) or not (0, or 1 where Ctrl-C killed a
  // step of the module). Either way the load must last until the run ends.
  const cases = [
    // The module cannot be loaded: the run fails its checks.
    { name: 'failed run', extra: ['--module', '/nonexistent'], codes: [1] },
    { name: 'SIGTERM to the run', kill: (run) => run.kill('SIGTERM'), codes: [0, 143] },
    // Ctrl-C at a terminal: the whole process group gets SIGINT.
    { name: 'SIGINT to the group', kill: (run) => process.kill(-run.pid, 'SIGINT'), codes: [0, 1, 130] },
    // No handler runs: the load notices the closed channel on its own.
    { name: 'SIGKILL to the run', kill: (run) => run.kill('SIGKILL'), signal: 'SIGKILL', checkLoad: true },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async (t) => {
    let ticks = null;
    const r = await runBench(t, ['--busy', '2', ...(c.extra ?? [])], c.kill && (async (run, pid) => {
      if (c.checkLoad) {
        const before = procStat(pid).ticks;
        await new Promise((res) => setTimeout(res, 300));
        ticks = procStat(pid).ticks - before;
      }
      c.kill(run);
    }));
    assert.ok(r.busyPid, r.stderr);
    if (c.signal) assert.equal(r.signal, c.signal);
    else assert.ok(c.codes.includes(r.code), `exit status ${r.code}\n${r.stderr}`);
    if (c.checkLoad) assert.ok(ticks > 0, `the busy load used no CPU time in 300 ms (${ticks} ticks)`);
    assert.doesNotMatch(r.stderr, /busy load had ended/);
    await assertGone(r.busyPid);
  })));
});

test('a load that dies during the run is reported', async (t) => {
  const r = await runBench(t, ['--busy', '1'], (run, pid) => process.kill(pid, 'SIGKILL'));
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stderr, /the busy load had ended before the run did: not every figure was taken on a busy host/);
});

test('a --busy value that is no count is refused before anything starts', async (t) => {
  await Promise.all(['x', '-1', '1.5', ''].map(async (value) => {
    const r = await runBench(t, [`--busy=${value}`]);
    assert.equal(r.code, 2);
    assert.match(r.stderr, new RegExp(`--busy needs a whole number of busy loops or "half", got ${value.replace('.', '\\.')}\n`));
    assert.equal(r.busyPid, null);
  }));
});
