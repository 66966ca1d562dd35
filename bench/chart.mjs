// SVG chart of one benchmark run: diff time and diff peak memory against input
// size on the scaling pairs, one line per tool, log scales on both axes.
// Plain SVG 1.1 with no scripts or external references, so it opens in any
// browser and renders with rsvg-convert.
//
// As a script: `node bench/chart.mjs RESULTS.json > chart.svg`.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const COLORS = {
  bindelta: '#d62728',
  bsdiff: '#1f77b4',
  xdelta3: '#2ca02c',
  zstd3: '#9467bd',
  zstd19: '#ff7f0e',
};
const FALLBACK_COLORS = ['#8c564b', '#e377c2', '#7f7f7f', '#17becf'];

const MiB = 1024 * 1024;

function esc(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function num(x) {
  return Number(x.toFixed(1));
}

// Log-scale ticks at 1, 2 and 5 times powers of ten, thinned to 1 and 10
// when the range spans many decades.
function logTicks(lo, hi) {
  const ticks = [];
  const steps = Math.log10(hi / lo) > 4 ? [1] : [1, 2, 5];
  for (let e = Math.floor(Math.log10(lo)); e <= Math.ceil(Math.log10(hi)); e++) {
    for (const s of steps) {
      const v = s * 10 ** e;
      if (v >= lo * 0.999 && v <= hi * 1.001) ticks.push(v);
    }
  }
  return ticks;
}

function tickLabel(v) {
  if (v >= 1000) return `${v / 1000}k`;
  return Number(v.toPrecision(3)).toString();
}

// Widens [lo, hi] to whole 1-2-5 steps so the lines never touch the frame.
function niceRange(values) {
  let lo = Math.min(...values);
  let hi = Math.max(...values);
  const down = (v) => { const e = 10 ** Math.floor(Math.log10(v)); const m = v / e; return (m >= 5 ? 5 : m >= 2 ? 2 : 1) * e; };
  const up = (v) => { const e = 10 ** Math.floor(Math.log10(v)); const m = v / e; return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * e; };
  lo = down(lo * 0.9);
  hi = up(hi * 1.1);
  if (hi / lo < 10) hi = lo * 10;
  return [lo, hi];
}

function panel({ x0, y0, width, height, title, yLabel, series, xRange, yRange, xTicks }) {
  const [xlo, xhi] = xRange.map(Math.log10);
  const [ylo, yhi] = yRange.map(Math.log10);
  const px = (v) => x0 + ((Math.log10(v) - xlo) / (xhi - xlo)) * width;
  const py = (v) => y0 + height - ((Math.log10(v) - ylo) / (yhi - ylo)) * height;
  const parts = [];
  parts.push(`<text x="${num(x0 + width / 2)}" y="${num(y0 - 14)}" text-anchor="middle" font-size="15" font-weight="bold">${esc(title)}</text>`);
  parts.push(`<rect x="${num(x0)}" y="${num(y0)}" width="${num(width)}" height="${num(height)}" fill="#fff" stroke="#888"/>`);
  for (const t of logTicks(...yRange)) {
    const y = num(py(t));
    parts.push(`<line x1="${num(x0)}" y1="${y}" x2="${num(x0 + width)}" y2="${y}" stroke="#e4e4e4"/>`);
    parts.push(`<text x="${num(x0 - 6)}" y="${y + 4}" text-anchor="end" font-size="11" fill="#444">${tickLabel(t)}</text>`);
  }
  for (const t of xTicks) {
    const x = num(px(t));
    parts.push(`<line x1="${x}" y1="${num(y0)}" x2="${x}" y2="${num(y0 + height)}" stroke="#e4e4e4"/>`);
    parts.push(`<text x="${x}" y="${num(y0 + height + 16)}" text-anchor="middle" font-size="11" fill="#444">${tickLabel(t)}</text>`);
  }
  parts.push(`<text x="${num(x0 + width / 2)}" y="${num(y0 + height + 36)}" text-anchor="middle" font-size="12">input size (MiB, old file)</text>`);
  const ly = y0 + height / 2;
  parts.push(`<text x="${num(x0 - 46)}" y="${num(ly)}" text-anchor="middle" font-size="12" transform="rotate(-90 ${num(x0 - 46)} ${num(ly)})">${esc(yLabel)}</text>`);
  for (const s of series) {
    const pts = s.points.filter((p) => p.y > 0);
    if (!pts.length) continue;
    const width = s.emphasis ? 3 : 2;
    if (pts.length > 1) {
      const d = pts.map((p, i) => `${i ? 'L' : 'M'}${num(px(p.x))},${num(py(p.y))}`).join(' ');
      parts.push(`<path d="${d}" fill="none" stroke="${s.color}" stroke-width="${width}" stroke-linejoin="round"/>`);
    }
    for (const p of pts) {
      parts.push(`<circle cx="${num(px(p.x))}" cy="${num(py(p.y))}" r="${s.emphasis ? 4.5 : 3.5}" fill="${s.color}"><title>${esc(`${s.label}: ${p.x} MiB, ${Number(p.y.toPrecision(3))}`)}</title></circle>`);
    }
  }
  return parts.join('\n');
}

// Returns the SVG text, or null when no scaling pair has figures.
export function renderChart(results) {
  const pairs = results.pairs.filter((p) => p.scaling && !p.skipped).sort((a, b) => a.oldSize - b.oldSize);
  if (!pairs.length) return null;
  const tools = results.tools.filter((t) => t.ok);
  let fallback = 0;
  const series = (pick) => tools.map((t) => ({
    label: t.label,
    color: COLORS[t.name] ?? FALLBACK_COLORS[fallback++ % FALLBACK_COLORS.length],
    emphasis: t.name === 'bindelta',
    points: pairs.flatMap((p) => {
      const r = p.results[t.name];
      const y = r && !r.diff?.error ? pick(r.diff) : null;
      return y ? [{ x: p.oldSize / MiB, y }] : [];
    }),
  })).filter((s) => s.points.length);
  const time = series((d) => d.seconds);
  const memory = series((d) => (d.maxRssKiB ? d.maxRssKiB / 1024 : null));
  if (!time.length) return null;

  const sizes = pairs.map((p) => p.oldSize / MiB);
  const xRange = [Math.min(...sizes) / 1.4, Math.max(...sizes) * 1.4];
  const xTicks = sizes;
  const W = 900;
  const H = 480;
  const pw = 340;
  const ph = 300;
  const top = 70;
  const parts = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">`,
    `<rect width="${W}" height="${H}" fill="#fafafa"/>`,
    `<text x="${W / 2}" y="26" text-anchor="middle" font-size="17" font-weight="bold">Diff cost against input size: random data, about 1% edited (${esc(results.date)}, ${results.machine.nproc} cores)</text>`,
  ];
  parts.push(panel({
    x0: 80, y0: top, width: pw, height: ph, title: 'diff time', yLabel: 'seconds (median)',
    series: time, xRange, xTicks, yRange: niceRange(time.flatMap((s) => s.points.map((p) => p.y))),
  }));
  if (memory.length) {
    parts.push(panel({
      x0: 80 + pw + 110, y0: top, width: pw, height: ph, title: 'diff peak memory', yLabel: 'peak resident MiB',
      series: memory, xRange, xTicks, yRange: niceRange(memory.flatMap((s) => s.points.map((p) => p.y))),
    }));
  }
  // Legend in one row under the panels.
  const items = time.map((s) => ({ ...s, width: 40 + 7.5 * s.label.length }));
  let lx = (W - items.reduce((a, s) => a + s.width, 0)) / 2;
  const ly = top + ph + 62;
  for (const s of items) {
    parts.push(`<line x1="${num(lx)}" y1="${ly}" x2="${num(lx + 24)}" y2="${ly}" stroke="${s.color}" stroke-width="${s.emphasis ? 3 : 2}"/>`);
    parts.push(`<circle cx="${num(lx + 12)}" cy="${ly}" r="3.5" fill="${s.color}"/>`);
    parts.push(`<text x="${num(lx + 30)}" y="${ly + 4}" font-size="12"${s.emphasis ? ' font-weight="bold"' : ''}>${esc(s.label)}</text>`);
    lx += s.width;
  }
  const note = results.tools.find((t) => t.name === 'bindelta')?.baselineRssKiB;
  if (note) {
    parts.push(`<text x="${W / 2}" y="${H - 14}" text-anchor="middle" font-size="11" fill="#555">bindelta's memory is its whole Node process (${(note / 1024).toFixed(0)} MiB with the module loaded and idle); peers are whole processes under GNU time.</text>`);
  }
  parts.push('</svg>');
  return `${parts.join('\n')}\n`;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const file = process.argv[2];
  if (!file) {
    console.error('usage: node bench/chart.mjs RESULTS.json > chart.svg');
    process.exit(2);
  }
  const svg = renderChart(JSON.parse(fs.readFileSync(file, 'utf8')));
  if (!svg) {
    console.error('no scaling pair has figures');
    process.exit(1);
  }
  process.stdout.write(svg);
}
