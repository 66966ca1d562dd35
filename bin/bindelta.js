#!/usr/bin/env node
'use strict';

// Command-line front end of bindelta. Exit status: 0 success, 1 when verify
// finds that the patch does not give the new file, 2 for a usage error, 3 when
// an operation fails.

const { parseArgs } = require('node:util');

const EXIT_OK = 0;
const EXIT_MISMATCH = 1;
const EXIT_USAGE = 2;
const EXIT_FAILURE = 3;

// Time between two redraws of the elapsed-time line on a terminal.
const PROGRESS_INTERVAL_MS = 100;

const TEMP_NOTE =
  'The output is written to a temporary file named bsdiff_<name><suffix> in\n' +
  '/dev/shm (in $TMPDIR, or /tmp, where /dev/shm does not exist) and moved onto\n' +
  'its path only when complete, so a failed run leaves the path untouched.';

const COMMANDS = {
  diff: {
    operands: ['OLD', 'NEW', 'PATCH'],
    summary: 'write PATCH, which turns OLD into NEW',
    details:
      'Compares OLD with NEW and writes the patch to PATCH (replacing it).\n' +
      'Prints the three sizes, the patch size as a percentage of OLD + NEW,\n' +
      'and the time taken.\n\n' + TEMP_NOTE,
    run: runDiff,
  },
  patch: {
    operands: ['OLD', 'NEW', 'PATCH'],
    summary: 'rebuild NEW from OLD and PATCH',
    details:
      'Applies PATCH to OLD and writes the result to NEW (replacing it).\n' +
      'Prints the size of NEW and the time taken.\n\n' + TEMP_NOTE,
    run: runPatch,
  },
  verify: {
    operands: ['OLD', 'NEW', 'PATCH'],
    summary: 'check that PATCH turns OLD into exactly NEW',
    details:
      'Applies PATCH to OLD in memory and compares the result with NEW.\n' +
      'Writes no file. Exits with status 0 when they are equal and 1 when\n' +
      'they differ; a patch that cannot be applied to OLD is a failure (3).',
    run: runVerify,
  },
  info: {
    operands: ['PATCH'],
    summary: 'show the size of PATCH',
    details: 'Prints the size of PATCH. The contents are not read or checked.',
    run: runInfo,
  },
  ratio: {
    operands: ['OLD', 'NEW', 'PATCH'],
    summary: 'show the sizes and how PATCH compares with OLD + NEW',
    details:
      'Prints the sizes of OLD, NEW and PATCH and the patch size as a\n' +
      'percentage of the sizes of OLD and NEW together. Reads no contents.',
    run: runRatio,
  },
};

const OPTIONS_HELP =
  'Options:\n' +
  '  --json         print the results as one JSON object, sizes in bytes\n' +
  '  -h, --help     show this help\n' +
  '  -v, --version  print the version of bindelta\n';

class UsageError extends Error {}

function mainHelp() {
  const width = Math.max(
    ...Object.entries(COMMANDS).map(([name, c]) => commandLine(name, c).length));
  const lines = Object.entries(COMMANDS).map(
    ([name, c]) => `  ${commandLine(name, c).padEnd(width)}  ${c.summary}`);
  return (
    'Usage: bindelta COMMAND [--json] ARGS...\n\n' +
    'Makes binary patches between two files and applies them.\n\n' +
    'Commands:\n' + lines.join('\n') + '\n\n' +
    OPTIONS_HELP + '\n' +
    "Run 'bindelta COMMAND --help' for more about a command.\n" +
    'Exit status: 0 success, 1 verify found a difference, 2 usage error,\n' +
    '3 the operation failed (the error is printed with its code).\n'
  );
}

function commandHelp(name) {
  const command = COMMANDS[name];
  return (
    `Usage: bindelta ${commandLine(name, command)} [--json]\n\n` +
    command.details + '\n\n' + OPTIONS_HELP
  );
}

function commandLine(name, command) {
  return [name, ...command.operands].join(' ');
}

function parse(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      strict: true,
      options: {
        json: { type: 'boolean' },
        help: { type: 'boolean', short: 'h' },
        version: { type: 'boolean', short: 'v' },
      },
    });
  } catch (err) {
    throw new UsageError(err.message);
  }
  const { values, positionals } = parsed;
  const [name, ...operands] = positionals;
  if (name !== undefined && !Object.hasOwn(COMMANDS, name)) {
    throw new UsageError(`unknown command '${name}'`);
  }
  return { name, operands, json: values.json === true, help: values.help === true,
    version: values.version === true };
}

// Sizes: plain byte counts for scripts, binary units for a person at a terminal.
function formatSize(bytes, human) {
  if (!human) return String(bytes);
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} B`;
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

// Two significant digits at least, so that a tiny patch does not read as 0%.
function formatRatio(ratio, human) {
  if (!human) return String(ratio);
  if (ratio === 0) return '0%';
  if (ratio < 0.001) return '<0.001%';
  if (ratio < 1) return `${ratio.toPrecision(2)}%`;
  return `${ratio.toFixed(ratio < 10 ? 2 : 1)}%`;
}

function formatSeconds(seconds, human) {
  if (!human) return seconds.toFixed(3);
  if (seconds < 60) return `${seconds.toFixed(seconds < 10 ? 2 : 1)} s`;
  const minutes = Math.floor(seconds / 60);
  return `${minutes} min ${String(Math.floor(seconds - minutes * 60)).padStart(2, '0')} s`;
}

function printTable(rows) {
  const width = Math.max(...rows.map(([label]) => label.length));
  process.stdout.write(rows.map(([label, value]) => `${label.padEnd(width)}  ${value}\n`).join(''));
}

function printJson(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

// Runs a promise-returning operation. While it runs on a terminal, standard
// error shows the elapsed time on one line redrawn in place, and that line is
// erased at the end. Resolves with the operation's result and the seconds it took.
async function timed(label, start) {
  const begin = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - begin) / 1e9;
  let timer;
  // An interrupt cannot stop the work on the worker thread; it only ends the
  // process, with the line erased first.
  const interrupted = () => {
    process.stderr.write('\r\x1b[K');
    process.exit(130);
  };
  if (process.stderr.isTTY) {
    const draw = () => process.stderr.write(`\r\x1b[K${label}: ${formatSeconds(elapsed(), true)}`);
    draw();
    timer = setInterval(draw, PROGRESS_INTERVAL_MS);
    process.once('SIGINT', interrupted);
  }
  try {
    const result = await start();
    return { result, seconds: elapsed() };
  } finally {
    if (timer !== undefined) {
      clearInterval(timer);
      process.removeListener('SIGINT', interrupted);
      process.stderr.write('\r\x1b[K');
    }
  }
}

async function runDiff(bindelta, [oldPath, newPath, patchPath], out) {
  const { seconds } = await timed(`making ${patchPath}`,
    () => bindelta.diff(oldPath, newPath, patchPath));
  const sizes = bindelta.getCompressionRatioSync(oldPath, newPath, patchPath);
  if (out.json) {
    printJson({ ...sizes, seconds });
  } else {
    printTable([
      ...ratioRows(sizes, out.human),
      ['time', formatSeconds(seconds, out.human)],
    ]);
  }
  return EXIT_OK;
}

async function runPatch(bindelta, [oldPath, newPath, patchPath], out) {
  const { seconds } = await timed(`writing ${newPath}`,
    () => bindelta.patch(oldPath, newPath, patchPath));
  const newSize = bindelta.getFileSizeSync(newPath);
  if (out.json) {
    printJson({ newSize, seconds });
  } else {
    printTable([
      ['new size', formatSize(newSize, out.human)],
      ['time', formatSeconds(seconds, out.human)],
    ]);
  }
  return EXIT_OK;
}

async function runVerify(bindelta, [oldPath, newPath, patchPath], out) {
  const { result: match, seconds } = await timed(`verifying ${patchPath}`,
    () => bindelta.verifyPatch(oldPath, newPath, patchPath));
  if (out.json) {
    printJson({ match, seconds });
  } else if (match) {
    process.stdout.write(`${patchPath} turns ${oldPath} into ${newPath}\n`);
  } else {
    process.stdout.write(`${patchPath} does not turn ${oldPath} into ${newPath}\n`);
  }
  return match ? EXIT_OK : EXIT_MISMATCH;
}

async function runInfo(bindelta, [patchPath], out) {
  const info = bindelta.getPatchInfoSync(patchPath);
  if (out.json) {
    printJson(info);
  } else {
    printTable([
      ['size', formatSize(info.size, out.human)],
      ['compressed', String(info.compressed)],
    ]);
  }
  return EXIT_OK;
}

async function runRatio(bindelta, [oldPath, newPath, patchPath], out) {
  const sizes = bindelta.getCompressionRatioSync(oldPath, newPath, patchPath);
  if (out.json) {
    printJson(sizes);
  } else {
    printTable(ratioRows(sizes, out.human));
  }
  return EXIT_OK;
}

function ratioRows(sizes, human) {
  return [
    ['old size', formatSize(sizes.oldSize, human)],
    ['new size', formatSize(sizes.newSize, human)],
    ['patch size', formatSize(sizes.patchSize, human)],
    ['ratio', formatRatio(sizes.ratio, human)],
  ];
}

function describeError(err) {
  const message = err instanceof Error ? err.message : String(err);
  const code = err !== null && typeof err === 'object' && typeof err.code === 'string'
    ? ` (${err.code})` : '';
  return `${message}${code}`;
}

async function main(argv) {
  let request;
  try {
    request = parse(argv);
    if (request.help) {
      process.stdout.write(request.name === undefined ? mainHelp() : commandHelp(request.name));
      return EXIT_OK;
    }
    if (request.version) {
      process.stdout.write(`${require('../package.json').version}\n`);
      return EXIT_OK;
    }
    if (request.name === undefined) throw new UsageError('no command given');
    const { operands } = COMMANDS[request.name];
    if (request.operands.length !== operands.length) {
      throw new UsageError(
        `${request.name} takes ${operands.length === 1 ? 'one argument' : `${operands.length} arguments`}` +
        ` (${operands.join(' ')}), got ${request.operands.length}`);
    }
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    process.stderr.write(`bindelta: ${err.message}\nRun 'bindelta --help' for usage.\n`);
    return EXIT_USAGE;
  }

  const out = { json: request.json, human: !request.json && process.stdout.isTTY === true };
  try {
    // Loaded only now, so that --help and --version work without the addon.
    const bindelta = require('..');
    return await COMMANDS[request.name].run(bindelta, request.operands, out);
  } catch (err) {
    process.stderr.write(`bindelta: ${describeError(err)}\n`);
    return EXIT_FAILURE;
  }
}

main(process.argv.slice(2)).then(
  (status) => { process.exitCode = status; },
  (err) => {
    process.stderr.write(`bindelta: internal error: ${err && err.stack ? err.stack : err}\n`);
    process.exitCode = EXIT_FAILURE;
  });
