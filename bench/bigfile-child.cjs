'use strict';
// One diff for bigfile.mjs, in a process of its own: prints its time, the
// phases seen, the longest wait between two progress reports and Node's own
// resident memory before the diff.
const [root, oldPath, newPath, patchPath, limit] = process.argv.slice(2);
const bindelta = require(root);
const baseRssMiB = process.memoryUsage().rss / 2 ** 20;
const phases = [];
const phaseStart = {};
const t0 = process.hrtime.bigint();
const now = () => Number(process.hrtime.bigint() - t0) / 1e9;
let last = 0;
let maxGap = 0;
bindelta.diff(oldPath, newPath, patchPath, {
  memoryLimit: Number(limit),
  onProgress: ({ phase }) => {
    const t = now();
    maxGap = Math.max(maxGap, t - last);
    last = t;
    if (!phases.includes(phase)) {
      phases.push(phase);
      phaseStart[phase] = t;
    }
  },
}).then(() => {
  const seconds = now();
  const phaseSeconds = {};
  phases.forEach((p, i) => { phaseSeconds[p] = (i + 1 < phases.length ? phaseStart[phases[i + 1]] : seconds) - phaseStart[p]; });
  process.stdout.write(JSON.stringify({ seconds, phases, phaseSeconds, maxGapMs: Math.round(maxGap * 1000), baseRssMiB }));
});
