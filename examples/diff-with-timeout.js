'use strict';
// Makes a patch, but gives up when it takes longer than a given time, with a
// progress line on standard error meanwhile.
//
//   node examples/diff-with-timeout.js OLD NEW PATCH [SECONDS]

const bindelta = require('..');

async function main([oldPath, newPath, patchPath, seconds = '30']) {
  if (!patchPath) {
    console.error('usage: node examples/diff-with-timeout.js OLD NEW PATCH [SECONDS]');
    return 2;
  }
  try {
    await bindelta.diff(oldPath, newPath, patchPath, {
      signal: AbortSignal.timeout(Number(seconds) * 1000),
      onProgress: ({ phase, done, total }) => {
        process.stderr.write(`\r${phase.padEnd(6)} ${total ? Math.floor((100 * done) / total) : 100}%`);
      },
    });
  } catch (err) {
    process.stderr.write('\n');
    if (err.name !== 'AbortError') throw err;
    console.error(`gave up after ${seconds} s (${err.cause.message}); ${patchPath} was left as it was`);
    return 1;
  }
  process.stderr.write('\n');
  const { patchSize, ratio } = bindelta.getCompressionRatioSync(oldPath, newPath, patchPath);
  console.log(`${patchPath}: ${patchSize} bytes (${ratio.toFixed(2)} % of old + new)`);
  return 0;
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; });
