// Benchmark of this module against the delta tools a user would pick instead.
//
//   node bench/run.mjs [--quick] [--pairs a,b] [--tools a,b] [--runs N]
//                      [--repeat-under S] [--timeout S] [--out DIR]
//                      [--module PATH] [--work DIR] [--busy N|half]
//
// For every pair and tool: make a patch, apply it, and (for this module)
// verify it, each step as a fresh process, repeated --runs times (median
// reported). A step whose first run took longer than --repeat-under seconds is
// not repeated, which keeps the large pairs affordable. Every applied patch is
// compared with the new file by sha256; a mismatch fails the run.
//
// Writes DATE.json (raw figures), DATE.md (tables) and DATE.svg (scaling chart)
// to --out: bench/results/ for a full run, bench/cache/results/ when the run
// was narrowed with --quick, --pairs or --tools. The Markdown also goes to
// stdout; progress goes to stderr.
//
// --busy N repeats the same run on a busy host: N CPU-bound loops in a
// separate process (busy.mjs) run from before the first measurement until
// the end.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PAIRS, findPair, preparePair, sha256File } from './corpus.mjs';
import { DEFAULT_MODULE, gnuTimeAvailable, makeTools } from './tools.mjs';
import { renderMarkdown } from './report.mjs';
import { renderChart } from './chart.mjs';
import { parseBusy, startBusy } from './busy.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

const USAGE = `usage: node bench/run.mjs [options]
  --quick            small synthetic pairs only, one run (smoke check)
  --pairs a,b        pairs to run (${PAIRS.filter((p) => !p.set).map((p) => p.name).join(', ')},
                     or any of a set)
  --set NAME         the pairs of a set that a full run leaves out (periodic: ${PAIRS.filter((p) => p.set === 'periodic').length} pairs
                     of repeated units and of low-entropy bytes; see corpus.mjs)
  --tools a,b        tools to run (bindelta, bindelta-f2, bindelta-19, bindelta-19c, bsdiff, xdelta3, xdelta3-9, hdiffz, hdiffz-best, zstd3, zstd19; zstd = both)
  --runs N           runs per measurement, median reported (default 3)
  --repeat-under S   repeat a measurement only if its first run took under S seconds (default 10)
  --timeout S        give up on one process after S seconds (default 900)
  --out DIR          where DATE.md, DATE.json and DATE.svg go
  --module PATH      the module to load (default: this repository)
  --work DIR         scratch directory for patches and outputs (default: /dev/shm or the system temp dir)
  --busy N|half      keep N CPU-bound loops running in another process for the whole run
                     (half: half of the available cores, at least 1; default 0)`;

function parseArgs(argv) {
  const opts = { runs: 3, repeatUnder: 10, timeout: 900, quick: false, busy: 0 };
  const need = (i) => {
    if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const [flag, inline] = a.includes('=') ? [a.slice(0, a.indexOf('=')), a.slice(a.indexOf('=') + 1)] : [a, undefined];
    const value = () => (inline !== undefined ? inline : need(i++));
    switch (flag) {
      case '--quick': opts.quick = true; break;
      case '--pairs': opts.pairs = value().split(',').filter(Boolean); break;
      case '--set': opts.set = value(); break;
      case '--tools': opts.tools = value().split(',').filter(Boolean); break;
      case '--runs': opts.runs = positive(flag, value()); opts.runsGiven = true; break;
      case '--repeat-under': opts.repeatUnder = positive(flag, value()); break;
      case '--timeout': opts.timeout = positive(flag, value()); break;
      case '--out': opts.out = value(); break;
      case '--module': opts.module = path.resolve(value()); break;
      case '--work': opts.work = value(); break;
      case '--busy': opts.busy = parseBusy(value()); break;
      case '-h': case '--help': console.log(USAGE); process.exit(0); break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return opts;
}

function positive(flag, text) {
  const n = Number(text);
  if (!(n > 0)) throw new Error(`${flag} needs a positive number, got ${text}`);
  return n;
}

function median(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

function log(message) {
  process.stderr.write(`${message}\n`);
}

function today() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function machineInfo() {
  const cpus = os.cpus();
  return {
    nproc: os.availableParallelism ? os.availableParallelism() : cpus.length,
    cpu: cpus[0]?.model?.replace(/\s+/g, ' ').trim() ?? 'unknown',
    memoryGiB: Math.round((os.totalmem() / 2 ** 30) * 10) / 10,
    kernel: `${os.type()} ${os.release()}`,
    loadAverageAtStart: os.loadavg().map((x) => Math.round(x * 100) / 100),
  };
}

function fmtSeconds(s) {
  return s === null || s === undefined ? '-' : `${s.toFixed(s < 10 ? 2 : 1)} s`;
}

// Repeats one step; stops early on failure or when the first run was slow.
function repeat(step, { runs, repeatUnder }) {
  const all = [];
  for (let r = 0; r < runs; r++) {
    const m = step(r);
    all.push(m);
    if (m.error) break;
    if (r === 0 && m.seconds > repeatUnder) break;
  }
  const ok = all.filter((m) => !m.error);
  return {
    runs: all,
    error: all.find((m) => m.error)?.error ?? null,
    timeout: all.some((m) => m.timeout),
    seconds: median(ok.map((m) => m.seconds)),
    maxRssKiB: median(ok.map((m) => m.maxRssKiB)),
  };
}

function benchTool(tool, pair, prepared, work, opts) {
  const dir = fs.mkdtempSync(path.join(work, `${pair.name}-${tool.name}-`));
  const files = {
    oldPath: prepared.oldPath,
    newPath: prepared.newPath,
    patchPath: path.join(dir, 'patch'),
    outPath: path.join(dir, 'out'),
    oldSize: prepared.oldSize,
    newSize: prepared.newSize,
  };
  const stepOpts = { timeoutMs: opts.timeout * 1000 };
  const result = { failures: [] };
  try {
    result.diff = repeat(() => {
      fs.rmSync(files.patchPath, { force: true });
      const m = tool.diff(files, stepOpts);
      if (!m.error && !fs.existsSync(files.patchPath)) m.error = 'no patch file was written';
      return m;
    }, opts);
    log(`  ${tool.name} diff: ${result.diff.error ?? fmtSeconds(result.diff.seconds)}`);
    if (result.diff.error) {
      result.failures.push(`diff: ${result.diff.error}`);
      return result;
    }
    result.patchBytes = fs.statSync(files.patchPath).size;

    result.apply = repeat(() => {
      fs.rmSync(files.outPath, { force: true });
      const m = tool.apply(files, stepOpts);
      if (!m.error) {
        if (!fs.existsSync(files.outPath)) m.error = 'no output file was written';
        else if (sha256File(files.outPath) !== prepared.newSha256) {
          m.error = 'round trip mismatch: the rebuilt file differs from the new file';
          m.mismatch = true;
        }
      }
      return m;
    }, opts);
    log(`  ${tool.name} patch: ${result.apply.error ?? fmtSeconds(result.apply.seconds)}`);
    if (result.apply.error) result.failures.push(`patch: ${result.apply.error}`);
    fs.rmSync(files.outPath, { force: true });

    if (tool.verify) {
      result.verify = repeat(() => {
        const m = tool.verify(files, stepOpts);
        if (!m.error && m.result !== true) {
          m.error = `verification returned ${JSON.stringify(m.result)} for a patch that rebuilds the new file`;
          m.mismatch = true;
        }
        return m;
      }, opts);
      log(`  ${tool.name} verify: ${result.verify.error ?? fmtSeconds(result.verify.seconds)}`);
      if (result.verify.error) result.failures.push(`verify: ${result.verify.error}`);
      // The same patch checked against the wrong file must be refused; a
      // verification that always says yes would otherwise pass unnoticed.
      const wrong = tool.verify({ ...files, newPath: files.oldPath }, stepOpts);
      if (wrong.error || wrong.result !== false) {
        result.failures.push(`verify: against the old file in place of the new one gave ${wrong.error ?? JSON.stringify(wrong.result)}, expected false`);
      }
    }
    return result;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function chooseTools(all, names) {
  if (!names) return all;
  const wanted = new Set(names.flatMap((n) => (n === 'zstd' ? ['zstd3', 'zstd19'] : [n])));
  const unknown = [...wanted].filter((n) => !all.some((t) => t.name === n));
  if (unknown.length) throw new Error(`unknown tool(s): ${unknown.join(', ')}; known: ${all.map((t) => t.name).join(', ')}, zstd`);
  return all.filter((t) => wanted.has(t.name));
}

function choosePairs(opts) {
  if (opts.pairs) {
    const unknown = opts.pairs.filter((n) => !findPair(n));
    if (unknown.length) throw new Error(`unknown pair(s): ${unknown.join(', ')}; known: ${PAIRS.map((p) => p.name).join(', ')}`);
    return opts.pairs.map(findPair);
  }
  if (opts.set) {
    const chosen = PAIRS.filter((p) => p.set === opts.set);
    if (!chosen.length) throw new Error(`unknown set ${opts.set}; known: ${[...new Set(PAIRS.map((p) => p.set).filter(Boolean))].join(', ')}`);
    return chosen;
  }
  return opts.quick ? PAIRS.filter((p) => p.quick) : PAIRS.filter((p) => !p.set);
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`${err.message}\n${USAGE}`);
    process.exit(2);
  }
  if (opts.quick && !opts.runsGiven) opts.runs = 1;
  const narrowed = opts.quick || opts.pairs || opts.set || opts.tools;
  const outDir = path.resolve(opts.out ?? path.join(HERE, narrowed ? 'cache/results' : 'results'));

  const withTime = gnuTimeAvailable();
  if (!withTime) log('GNU time (/usr/bin/time) is missing: the peers\' peak memory is not measured (apt-get install -y time)');

  let tools;
  let pairs;
  try {
    tools = chooseTools(makeTools({ modulePath: opts.module ?? DEFAULT_MODULE, withTime }), opts.tools);
    pairs = choosePairs(opts);
  } catch (err) {
    console.error(err.message);
    process.exit(2);
  }

  const workRoot = opts.work ?? (fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir());
  const work = fs.mkdtempSync(path.join(workRoot, 'bindelta-bench-'));
  process.env.BENCH_WORK_DIR = work;
  const cleanUp = () => fs.rmSync(work, { recursive: true, force: true });
  process.on('SIGINT', () => { cleanUp(); process.exit(130); });
  process.on('SIGTERM', () => { cleanUp(); process.exit(143); });
  let busy = null;
  if (opts.busy) {
    try {
      busy = await startBusy(opts.busy);
    } catch (err) {
      console.error(err.message);
      cleanUp();
      process.exit(1);
    }
    log(`busy host: ${busy.count} CPU-bound loop(s) in process ${busy.pid}`);
  }

  const results = {
    date: today(),
    startedAt: new Date().toISOString(),
    machine: machineInfo(),
    node: process.version,
    settings: {
      runs: opts.runs,
      repeatUnderSeconds: opts.repeatUnder,
      timeoutSeconds: opts.timeout,
      quick: opts.quick,
      workDir: workRoot,
      peakMemoryOfPeers: withTime ? 'GNU time' : null,
      busy: opts.busy,
    },
    tools: [],
    pairs: [],
  };

  for (const tool of tools) {
    const probe = tool.probe();
    results.tools.push({ name: tool.name, label: tool.label, commands: tool.commands, ...probe });
    log(probe.ok ? `${tool.name}: ${probe.version}` : `${tool.name}: skipped: ${probe.reason}`);
  }
  const usable = tools.filter((t) => results.tools.find((r) => r.name === t.name).ok);

  const started = Date.now();
  try {
    for (const pair of pairs) {
      log(`\n${pair.name}: ${pair.title}`);
      const prepared = preparePair(pair, { log });
      const entry = { name: pair.name, title: pair.title, scaling: !!pair.scaling, results: {} };
      results.pairs.push(entry);
      if (!prepared.ok) {
        entry.skipped = prepared.reason;
        log(`  skipped: ${prepared.reason}`);
        continue;
      }
      Object.assign(entry, { oldSize: prepared.oldSize, newSize: prepared.newSize });
      for (const tool of usable) entry.results[tool.name] = benchTool(tool, pair, prepared, work, opts);
    }
  } finally {
    busy?.stop();
    cleanUp();
  }
  results.elapsedSeconds = Math.round((Date.now() - started) / 1000);

  fs.mkdirSync(outDir, { recursive: true });
  const base = path.join(outDir, results.date);
  const chartName = `${results.date}.svg`;
  fs.writeFileSync(`${base}.json`, `${JSON.stringify(results, null, 2)}\n`);
  const chart = renderChart(results);
  if (chart) fs.writeFileSync(`${base}.svg`, chart);
  const markdown = renderMarkdown(results, { chart: chart ? chartName : null });
  fs.writeFileSync(`${base}.md`, markdown);
  process.stdout.write(markdown);
  log(`\nwrote ${base}.md, ${base}.json${chart ? `, ${base}.svg` : ''} (${results.elapsedSeconds} s)`);

  const broken = results.pairs.flatMap((p) => Object.entries(p.results)
    .flatMap(([tool, r]) => r.failures.filter((f) => /mismatch/.test(f) || tool === 'bindelta')
      .map((f) => `${p.name} ${tool} ${f}`)));
  const module = results.tools.find((t) => t.name === 'bindelta');
  if (module && !module.ok) broken.push(`bindelta was not measured: ${module.reason}`);
  if (broken.length) {
    log(`\nfailed checks:\n  ${broken.join('\n  ')}`);
    process.exit(1);
  }
}

await main();
