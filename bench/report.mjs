// Markdown report of one benchmark run (the JSON that run.mjs writes).
//
// As a script: `node bench/report.mjs RESULTS.json` prints the report again,
// for instance after a change to the layout.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REFERENCE = 'bindelta';

function sig(x, digits = 3) {
  if (x === 0) return '0';
  if (Math.abs(x) >= 10 ** digits) return Math.round(x).toString();
  return Number(x.toPrecision(digits)).toString();
}

const fmt = {
  bytes: (n) => n.toLocaleString('en-US'),
  percent: (p) => `${p < 0.001 ? p.toExponential(1) : sig(p)}%`,
  seconds: (s) => (s < 0.001 ? '<0.001' : sig(s)),
  mib: (kib) => { const m = kib / 1024; return m >= 100 ? Math.round(m).toString() : m.toFixed(1); },
  ratio: (r) => `×${r >= 1000 ? Math.round(r) : r.toPrecision(3)}`,
};

function ok(step) {
  return step && !step.error && step.seconds !== null;
}

// The figures of one tool on one pair, or nulls where a step failed.
function figures(r) {
  if (!r) return null;
  return {
    patchBytes: r.patchBytes ?? null,
    diffSeconds: ok(r.diff) ? r.diff.seconds : null,
    diffKiB: ok(r.diff) ? r.diff.maxRssKiB ?? null : null,
    applySeconds: ok(r.apply) ? r.apply.seconds : null,
    applyKiB: ok(r.apply) ? r.apply.maxRssKiB ?? null : null,
    verifySeconds: ok(r.verify) ? r.verify.seconds : null,
  };
}

function failedText(step) {
  if (!step) return 'n/a';
  if (step.timeout) return 'timeout';
  return step.error ? 'failed' : null;
}

function cell(value, format, refValue, { ratio = true, failure = null } = {}) {
  if (value === null || value === undefined) return failure ?? 'n/a';
  const text = format(value);
  if (!ratio || refValue === null || refValue === undefined || refValue === 0) return text;
  return `${text} (${fmt.ratio(value / refValue)})`;
}

function geomean(values) {
  const v = values.filter((x) => Number.isFinite(x) && x > 0);
  if (!v.length) return null;
  return Math.exp(v.reduce((a, x) => a + Math.log(x), 0) / v.length);
}

function pairTable(pair, tools) {
  const ref = figures(pair.results[REFERENCE]);
  const lines = [
    '| tool | patch bytes | % of new | diff s | diff peak MiB | patch s | patch peak MiB | verify s | runs |',
    '|---|--:|--:|--:|--:|--:|--:|--:|--:|',
  ];
  for (const tool of tools) {
    const r = pair.results[tool.name];
    const isRef = tool.name === REFERENCE;
    const f = figures(r);
    if (!f) {
      lines.push(`| ${tool.label} | n/a | n/a | n/a | n/a | n/a | n/a | n/a | - |`);
      continue;
    }
    const against = (key) => (isRef ? null : ref?.[key]);
    const diffFail = failedText(r.diff);
    const applyFail = r.apply ? failedText(r.apply) : (diffFail ? '-' : 'n/a');
    const runs = [r.diff, r.apply, r.verify].map((s) => (s ? s.runs.length : '-')).join('/');
    lines.push(`| ${tool.label} | ${[
      cell(f.patchBytes, fmt.bytes, against('patchBytes'), { failure: diffFail }),
      cell(f.patchBytes === null ? null : (100 * f.patchBytes) / pair.newSize, fmt.percent, null, { failure: diffFail }),
      cell(f.diffSeconds, fmt.seconds, against('diffSeconds'), { failure: diffFail }),
      cell(f.diffKiB, fmt.mib, against('diffKiB'), { failure: diffFail }),
      cell(f.applySeconds, fmt.seconds, against('applySeconds'), { failure: applyFail }),
      cell(f.applyKiB, fmt.mib, against('applyKiB'), { failure: applyFail }),
      cell(f.verifySeconds, fmt.seconds, null, { failure: r.verify ? failedText(r.verify) : 'n/a' }),
      runs,
    ].join(' | ')} |`);
  }
  return lines.join('\n');
}

// Geometric means over the pairs of each peer's figures divided by this
// module's, counting only pairs where both have the figure.
export function summarise(results) {
  const peers = results.tools.filter((t) => t.ok && t.name !== REFERENCE);
  const keys = ['patchBytes', 'diffSeconds', 'diffKiB', 'applySeconds', 'applyKiB'];
  return peers.map((peer) => {
    const ratios = Object.fromEntries(keys.map((k) => [k, []]));
    let smaller = 0;
    let compared = 0;
    for (const pair of results.pairs) {
      const ref = figures(pair.results[REFERENCE]);
      const f = figures(pair.results[peer.name]);
      if (!ref || !f) continue;
      for (const k of keys) if (ref[k] && f[k] !== null) ratios[k].push(f[k] / ref[k]);
      if (ref.patchBytes && f.patchBytes !== null) {
        compared++;
        if (f.patchBytes < ref.patchBytes) smaller++;
      }
    }
    return {
      name: peer.name,
      label: peer.label,
      pairs: compared,
      peerSmallerPatch: smaller,
      ...Object.fromEntries(keys.map((k) => [k, geomean(ratios[k])])),
    };
  });
}

// The pairs of 8 MiB or more of old data with bindelta's diff peak, its part
// above Node's own baseline, and that part as a multiple of the old size.
function moduleMemoryRows(results, ref) {
  if (!ref?.ok || !ref.baselineRssKiB) return [];
  return results.pairs.flatMap((pair) => {
    if (pair.skipped || !(pair.oldSize >= 8 * 1024 * 1024)) return [];
    const f = figures(pair.results[REFERENCE]);
    if (!f?.diffKiB) return [];
    const aboveKiB = Math.max(0, f.diffKiB - ref.baselineRssKiB);
    return [{ pair, peakKiB: f.diffKiB, aboveKiB, times: (aboveKiB * 1024) / pair.oldSize }];
  });
}

export function renderMarkdown(results, { chart = null } = {}) {
  const m = results.machine;
  const tools = results.tools;
  const out = [];
  const ref = tools.find((t) => t.name === REFERENCE);
  const peerLabels = tools.filter((t) => t.name !== REFERENCE).map((t) => t.label);

  const busy = results.settings.busy ?? 0;
  out.push(`# Benchmark: bindelta against ${peerLabels.join(', ') || 'no peers'}${busy ? ` (busy host: ${busy} of ${m.nproc} cores loaded)` : ''}`, '');
  out.push(`Run on ${results.date}${results.elapsedSeconds ? ` (${Math.round(results.elapsedSeconds / 60)} min in all)` : ''}.`, '');
  out.push(`- Machine: ${m.nproc} cores (\`nproc\`), ${m.cpu}, ${m.memoryGiB} GiB RAM, ${m.kernel}; load average at start ${m.loadAverageAtStart.join(', ')}.`);
  if (busy) {
    out.push(`- Load: \`busy: ${busy}\`, ${busy} CPU-bound loop${busy === 1 ? '' : 's'} (spinning worker threads in one separate process) ran from before the first measurement `
      + 'to the end, so every figure was taken with them competing for the cores; compare it with a quiet run of the same options on the same machine.');
  }
  out.push(`- Node ${results.node}.`);
  const versions = [...new Set(tools.map((t) => `${t.label.split(' ')[0]} ${t.ok ? t.version : `(not run: ${t.reason})`}`))];
  out.push(`- Tools: ${versions.join('; ')}.`);
  out.push(`- Method: each step (diff, patch, verify) is a fresh process, run up to ${results.settings.runs} time(s); the table shows the median. `
    + `A step whose first run took over ${results.settings.repeatUnderSeconds} s is not repeated (the runs column counts diff/patch/verify runs). `
    + 'bindelta runs in a child Node process and is timed around the call alone; its peak memory is the child\'s whole resident set '
    + `(process.resourceUsage().maxRSS), so it includes Node itself${ref?.baselineRssKiB ? `: ${fmt.mib(ref.baselineRssKiB)} MiB with the module loaded and nothing called` : ''}. `
    + `The peers are timed as whole processes, with peak memory from ${results.settings.peakMemoryOfPeers ?? '(not measured: GNU time missing)'}. `
    + `Inputs are warm in the page cache; patches and outputs go to ${results.settings.workDir}. Every rebuilt file is compared with the new file by sha256.`);
  out.push('- In the peer rows, (×r) is the peer\'s figure divided by bindelta\'s: above 1 means a bigger patch, a slower step or more memory than bindelta. Peers have no verify step.');
  out.push(`- Commands: ${tools.map((t) => `${t.label}: ${t.commands}`).join('; ')}.`);
  out.push('');

  out.push('## Summary', '');
  const summary = summarise(results);
  if (!ref?.ok) {
    out.push(`bindelta was not measured (${ref ? ref.reason : 'not selected'}), so there are no ratios; the peers' own figures are in the tables below.`, '');
  } else if (summary.length) {
    out.push('Geometric mean, over the pairs, of each peer\'s figure divided by bindelta\'s (above 1: the peer is bigger, slower or hungrier).', '');
    out.push('| peer | pairs | peer\'s patch smaller | patch bytes | diff s | diff peak MiB | patch s | patch peak MiB |');
    out.push('|---|--:|--:|--:|--:|--:|--:|--:|');
    const r = (x) => (x === null ? 'n/a' : fmt.ratio(x));
    for (const s of summary) {
      out.push(`| ${s.label} | ${s.pairs} | ${s.peerSmallerPatch} | ${r(s.patchBytes)} | ${r(s.diffSeconds)} | ${r(s.diffKiB)} | ${r(s.applySeconds)} | ${r(s.applyKiB)} |`);
    }
    out.push('');
  }

  const memoryRows = moduleMemoryRows(results, ref);
  if (memoryRows.length) {
    out.push('## Memory of the diff itself', '');
    out.push('bindelta\'s diff peak above the Node baseline (the memory the diff adds to the process that calls it), '
      + 'against the old file\'s size and beside each peer\'s whole-process peak, on the pairs whose old file is 8 MiB or more.', '');
    const peers = tools.filter((t) => t.ok && t.name !== REFERENCE);
    out.push(`| pair | old MiB | bindelta diff peak MiB | above baseline MiB | × old size |${peers.map((t) => ` ${t.label} MiB |`).join('')}`);
    out.push(`|---|--:|--:|--:|--:|${peers.map(() => '--:|').join('')}`);
    for (const row of memoryRows) {
      const peerCells = peers.map((t) => {
        const f = figures(row.pair.results[t.name]);
        return ` ${f?.diffKiB ? fmt.mib(f.diffKiB) : 'n/a'} |`;
      });
      out.push(`| ${row.pair.name} | ${fmt.mib(row.pair.oldSize / 1024)} | ${fmt.mib(row.peakKiB)} | ${fmt.mib(row.aboveKiB)} | ${sig(row.times)} |${peerCells.join('')}`);
    }
    out.push('');
  }

  if (chart) {
    out.push('## Scaling', '');
    out.push(`Diff time and peak memory against input size on the random pairs (1% edited), log scales:`, '');
    out.push(`![diff time and peak memory against input size](${chart})`, '');
  }

  out.push('## Pairs', '');
  for (const pair of results.pairs) {
    out.push(`### ${pair.name}: ${pair.title}`, '');
    if (pair.skipped) {
      out.push(`Skipped: ${pair.skipped}`, '');
      continue;
    }
    out.push(`Old ${fmt.bytes(pair.oldSize)} bytes, new ${fmt.bytes(pair.newSize)} bytes.`, '');
    out.push(pairTable(pair, tools.filter((t) => t.ok || t.name === REFERENCE)), '');
    const failures = Object.entries(pair.results).flatMap(([name, r]) => r.failures.map((f) => `${name} ${f}`));
    if (failures.length) out.push(...failures.map((f) => `- ${f}`), '');
  }
  return `${out.join('\n').trimEnd()}\n`;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const file = process.argv[2];
  if (!file) {
    console.error('usage: node bench/report.mjs RESULTS.json');
    process.exit(2);
  }
  const results = JSON.parse(fs.readFileSync(file, 'utf8'));
  const svg = file.replace(/\.json$/, '.svg');
  process.stdout.write(renderMarkdown(results, { chart: fs.existsSync(svg) ? path.basename(svg) : null }));
}
