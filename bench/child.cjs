'use strict';
// One call of the module in a process of its own, so that the peak resident
// memory it reports belongs to that call alone (plus Node's own baseline).
// The time covers the call only: loading Node and the module comes before the
// clock starts.
//
//   node bench/child.cjs MODULE OP [OLD NEW PATCH [OPTIONS]]
//
// OP is diff, patch, verify (the synchronous calls), diffAsync, patchAsync,
// verifyAsync (the promise-returning ones, with OPTIONS as JSON; "watch":
// true adds an AbortSignal and an onProgress that counts its calls), or load
// (load the module and call nothing: the baseline; its result lists the
// functions the benchmark needs that are missing). Prints one JSON object on
// stdout.

const [modulePath, op, oldPath, newPath, patchPath, optionsJson] = process.argv.slice(2);

function report(fields) {
  const usage = process.resourceUsage();
  process.stdout.write(`${JSON.stringify({
    ...fields,
    maxRssKiB: usage.maxRSS,
    userSeconds: usage.userCPUTime / 1e6,
    systemSeconds: usage.systemCPUTime / 1e6,
  })}\n`);
}

let bindelta;
try {
  bindelta = require(modulePath);
} catch (err) {
  report({ error: `cannot load ${modulePath}: ${err.message.split('\n')[0]}` });
  process.exit(1);
}

const calls = {
  load: () => ['diffSync', 'patchSync', 'verifyPatchSync'].filter((name) => typeof bindelta[name] !== 'function'),
  diff: () => bindelta.diffSync(oldPath, newPath, patchPath),
  patch: () => bindelta.patchSync(oldPath, newPath, patchPath),
  verify: () => bindelta.verifyPatchSync(oldPath, newPath, patchPath),
};
let progressCalls = 0;
function options() {
  const { watch, ...given } = JSON.parse(optionsJson || '{}');
  if (!watch) return given;
  return { ...given, signal: new AbortController().signal, onProgress: () => { progressCalls++; } };
}
const asyncCalls = {
  diffAsync: () => bindelta.diff(oldPath, newPath, patchPath, options()),
  patchAsync: () => bindelta.patch(oldPath, newPath, patchPath, options()),
  verifyAsync: () => bindelta.verifyPatch(oldPath, newPath, patchPath, options()),
};
const call = calls[op] ?? asyncCalls[op];
if (!call) {
  report({ error: `unknown operation ${op}` });
  process.exit(2);
}

(async () => {
  let result;
  const start = process.hrtime.bigint();
  try {
    result = await call();
  } catch (err) {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    report({ seconds, error: `${err.code ?? 'Error'}: ${err.message}` });
    process.exit(1);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  report({ seconds, result, ...(progressCalls ? { progressCalls } : {}) });
})();
