'use strict';

// The commands: their operands, options, help texts and what each one does.

const fs = require('node:fs');
const { formatSize, formatRatio, formatSeconds, formatTable } = require('./format');
const { ProgressBar } = require('./progress');
const { isStandardOutput } = require('./descriptors');
const { fileDigest } = require('./digest');

const EXIT_OK = 0;
const EXIT_MISMATCH = 1;

// A failure the command line finds itself, shaped like the module's errors
// (`kind` as theirs, when one of their kinds fits).
class CommandError extends Error {
  constructor(message, code, path, kind) {
    super(message);
    this.code = code;
    this.path = path;
    if (kind !== undefined) this.kind = kind;
  }
}

// A command line that asks for something impossible; exits with status 2.
class UsageError extends Error {}

const TEMP_NOTE =
  'The output is written to a temporary file in /dev/shm (in $TMPDIR, or /tmp,\n' +
  'where /dev/shm does not exist), unnamed where the file system allows it and\n' +
  'named bsdiff_<name><suffix> elsewhere, readable by its owner only, and moved\n' +
  'onto its path only when complete, so a failed or interrupted run leaves the path\n' +
  'untouched. An existing output is kept unless -f is given; a device, FIFO or\n' +
  'socket at the output path is refused, and so are /dev/stderr and the other\n' +
  'descriptor links but /dev/stdout, /dev/fd/1 and /proc/self/fd/1, which stand\n' +
  'for standard output as - does.';

const STREAMS_NOTE =
  'Standard input and output pass through a private temporary directory in\n' +
  '$TMPDIR (or /tmp), removed on every way out. When the output goes to\n' +
  'standard output, the results are printed on standard error.';

const PATCH_STREAMS_NOTE =
  'A PATCH on standard input is applied as it arrives, without a copy. A NEW\n' +
  'on standard output passes through a private temporary directory in\n' +
  '$TMPDIR (or /tmp), removed on every way out; the results are then printed\n' +
  'on standard error.';

const STDIN_CAP_NOTE =
  'Under --max-size BYTES, a patch read from standard input may be at most\n' +
  '26 x BYTES + 64 KiB long, more than a patch for BYTES bytes ever needs.';

// Options every command takes, then those of some commands only.
const COMMON_OPTIONS = [
  ['--json', 'print the results as one JSON object, sizes in bytes (errors: on stderr)'],
  ['-q, --quiet', 'print nothing but errors'],
  ['--progress', 'show progress on standard error even when it is not a terminal'],
  ['-h, --help', 'show this help'],
  ['-V, -v, --version', 'print the version of bindelta'],
];
const OPTION_HELP = {
  force: ['-f, --force', 'replace an existing output file'],
  level: ['--level N, -N', 'zstd level of the patch, 1 to 22 (-1 ... -19); default 3'],
  checksum: ['--checksum', 'store a checksum that patch and verify check'],
  header: ['--header', "store OLD's and NEW's sizes and digests in the patch: patch and verify refuse another OLD"],
  format: ['--format N', 'patch format, 1 or 2 (2: smaller, read only by bindelta with format 2); default 1'],
  mode: ['--mode OCTAL', "permission bits of NEW (default: OLD's)"],
  'max-size': ['--max-size BYTES', 'fail rather than rebuild more than BYTES (K, M, G: KiB, MiB, GiB)'],
  memory: ['--memory SIZE', "fail at once rather than need more memory than SIZE (K, M, G); default: the system's limit"],
};

const COMMANDS = {
  diff: {
    operands: ['OLD', 'NEW', 'PATCH'],
    options: ['force', 'level', 'checksum', 'header', 'format', 'memory'],
    stdio: { PATCH: 'standard output' },
    summary: 'write PATCH, which turns OLD into NEW',
    details:
      'Compares OLD with NEW and writes the patch to PATCH, or to standard output\n' +
      'when PATCH is -. Prints the three sizes, the patch size as a percentage of\n' +
      'OLD + NEW, and the time taken.\n\n' + TEMP_NOTE + '\n\n' + STREAMS_NOTE,
    output: ([, , patchPath]) => patchPath,
    run: runDiff,
  },
  patch: {
    operands: ['OLD', 'NEW', 'PATCH'],
    options: ['force', 'mode', 'max-size', 'memory'],
    stdio: { NEW: 'standard output', PATCH: 'standard input' },
    summary: 'rebuild NEW from OLD and PATCH',
    details:
      'Applies PATCH (read from standard input when it is -) to OLD and writes\n' +
      'the result to NEW, or to standard output when NEW is -. NEW gets the\n' +
      "permission bits of OLD, or those --mode gives. Prints the size of NEW and\n" +
      'the time taken.\n\n' + TEMP_NOTE + '\n\n' + PATCH_STREAMS_NOTE + '\n' + STDIN_CAP_NOTE,
    output: ([, newPath]) => newPath,
    run: runPatch,
  },
  verify: {
    operands: ['OLD', 'NEW', 'PATCH'],
    options: ['max-size', 'memory'],
    stdio: { PATCH: 'standard input' },
    summary: 'check that PATCH turns OLD into exactly NEW',
    details:
      'Applies PATCH (read from standard input when it is -) to OLD in memory and\n' +
      'compares the result with NEW. Writes no file. Exits with status 0 when they\n' +
      'are equal and 1 when they differ; a patch that cannot be applied to OLD is\n' +
      'a failure (3).\n\n' + STDIN_CAP_NOTE,
    run: runVerify,
  },
  info: {
    operands: ['PATCH'],
    options: [],
    stdio: {},
    summary: 'show the size of PATCH and what its header says',
    details: 'Prints the size of PATCH and, when it has a header (a patch made with\n' +
      '--header or --format 2), its format and the sizes and digests of the OLD\n' +
      'and NEW it was made from (see digest). Nothing past the header is read or\n' +
      'checked.',
    run: runInfo,
  },
  digest: {
    operands: ['FILE'],
    options: [],
    stdio: {},
    summary: "show FILE's digest as a patch's header records it",
    details: "Prints the size of FILE and its digest, as info shows a patch's OLD and\n" +
      'NEW: the SHA-256 of the SHA-256 digests of its 256 KiB pieces in order,\n' +
      'followed by its length as 8 bytes, little-endian (a file whose digest\n' +
      "differs from a patch's old digest is refused by patch and verify).",
    run: runDigest,
  },
  ratio: {
    operands: ['OLD', 'NEW', 'PATCH'],
    options: [],
    stdio: {},
    summary: 'show the sizes and how PATCH compares with OLD + NEW',
    details:
      'Prints the sizes of OLD, NEW and PATCH and the patch size as a\n' +
      'percentage of the sizes of OLD and NEW together. Reads no contents.',
    run: runRatio,
  },
};

function optionLines(entries) {
  const width = Math.max(...entries.map(([flags]) => flags.length));
  return entries.map(([flags, text]) => `  ${flags.padEnd(width)}  ${text}\n`).join('');
}

function commandLine(name) {
  return [name, ...COMMANDS[name].operands].join(' ');
}

function mainHelp() {
  const names = Object.keys(COMMANDS);
  const width = Math.max(...names.map((name) => commandLine(name).length));
  const lines = names.map((name) => `  ${commandLine(name).padEnd(width)}  ${COMMANDS[name].summary}`);
  const specific = Object.keys(OPTION_HELP).map((option) => {
    const [flags, text] = OPTION_HELP[option];
    const users = names.filter((name) => COMMANDS[name].options.includes(option));
    return [flags, `${text} [${users.join(', ')}]`];
  });
  return (
    'Usage: bindelta COMMAND [OPTIONS] ARGS...\n\n' +
    'Makes binary patches between two files and applies them.\n\n' +
    'Commands:\n' + lines.join('\n') + '\n' +
    `  ${'help [COMMAND]'.padEnd(width)}  show this help, or more about a command\n\n` +
    'Options:\n' + optionLines([...COMMON_OPTIONS, ...specific]) + '\n' +
    'PATCH of diff, NEW of patch and PATCH of patch and verify may be - for\n' +
    'standard output or input (./- names a file called -); as an output,\n' +
    '/dev/stdout is standard output too.\n\n' +
    "Run 'bindelta help COMMAND' for more about a command.\n" +
    'Exit status: 0 success, 1 verify found a difference, 2 usage error,\n' +
    '3 the operation failed (the error is printed with its code), 128 + N when\n' +
    'signal N stopped it (130 SIGINT, 143 SIGTERM, 129 SIGHUP).\n'
  );
}

function commandHelp(name) {
  const command = COMMANDS[name];
  const options = [...command.options.map((option) => OPTION_HELP[option]), ...COMMON_OPTIONS];
  return (
    `Usage: bindelta ${commandLine(name)} [OPTIONS]\n\n` +
    command.details + '\n\nOptions:\n' + optionLines(options)
  );
}

// Results go to standard output, or to standard error when standard output
// carries the data; none at all with --quiet.
function report(ctx, json, rows) {
  if (ctx.quiet) return;
  const stream = ctx.dataOnStdout ? process.stderr : process.stdout;
  if (ctx.json) {
    stream.write(JSON.stringify(json) + '\n');
  } else {
    const human = stream.isTTY === true;
    stream.write(typeof rows === 'function' ? rows(human) : rows);
  }
}

function ratioRows(sizes, human) {
  return [
    ['old size', formatSize(sizes.oldSize, human)],
    ['new size', formatSize(sizes.newSize, human)],
    ['patch size', formatSize(sizes.patchSize, human)],
    ['ratio', formatRatio(sizes.ratio, human)],
  ];
}

// Checks the output path before any work: what is there is kept unless it is
// a regular file (or a link) and --force was given. A directory is left to the
// module, which reports it in its own words.
function checkOutput(file, operand, force) {
  let entry;
  let target;
  try {
    entry = fs.lstatSync(file, { throwIfNoEntry: false });
    if (entry === undefined) return;
    target = entry.isSymbolicLink() ? fs.statSync(file, { throwIfNoEntry: false }) : entry;
  } catch {
    return; // The module reports a path it cannot reach.
  }
  if (target !== undefined && target.isDirectory()) return;
  if (target !== undefined && !target.isFile()) throw notAFile(file, operand);
  if (!force) {
    throw new CommandError(`Output file exists: ${file}; use -f to replace it`, 'EEXIST', file);
  }
}

function notAFile(file, operand) {
  return new CommandError(
    `Path is not a file: ${file}; to write to standard output, give - as ${operand}`,
    'GenericFailure', file, 'not-file');
}

// Binary data is not written to a terminal, nor a patch read from one.
function checkStdio({ toStdout, fromStdin }) {
  if (toStdout && process.stdout.isTTY) {
    throw new UsageError('standard output is a terminal; redirect it to write binary data there');
  }
  if (fromStdin && process.stdin.isTTY) {
    throw new UsageError('standard input is a terminal; redirect it to read a patch from there');
  }
}

// Runs one of the module's long operations with the run's abort signal and,
// when it is shown, the progress bar. Resolves with its result and the seconds
// it took.
async function operate(ctx, start) {
  const options = { signal: ctx.session.signal };
  if (ctx.memory !== undefined) options.memoryLimit = ctx.memory;
  if (ctx.progress) {
    const bar = new ProgressBar(process.stderr);
    ctx.session.bar = bar;
    options.onProgress = (progress) => bar.report(progress);
  }
  const begin = process.hrtime.bigint();
  try {
    const result = await start(options);
    ctx.session.throwIfInterrupted();
    return { result, seconds: Number(process.hrtime.bigint() - begin) / 1e9 };
  } finally {
    ctx.session.stopBar();
  }
}

// The most bytes of a patch read from standard input under --max-size BYTES.
// A diff writes at most one entry per byte of the new file and one more, each
// with a control record of 24 bytes, so the stream of a patch for BYTES bytes
// is at most 25 x BYTES + 24 bytes long. zstd adds at most 3 bytes to each
// block of 128 KiB it cannot compress, and at most 22 for the frame header
// and checksum. 26 x BYTES + 64 KiB holds all of that, at any level.
function stdinPatchLimit(maxSize) {
  return 26 * maxSize + 64 * 1024;
}

// The most a patch on standard input may be, and the error once it is
// longer.
function stdinBound(ctx) {
  const limit = ctx.maxSize === undefined ? Infinity : stdinPatchLimit(ctx.maxSize);
  const tooLong = () => new CommandError(
    `the patch is longer than ${limit} bytes, the most that an output of at most ${ctx.maxSize} bytes` +
    ' (--max-size) can need', 'GenericFailure', '-', 'too-large');
  return { limit, tooLong };
}

// Reads a patch given as - into a private file; returns the path to use.
// Under --max-size the copy stops once it passes what a patch for that size
// can take, rather than filling the temporary directory.
async function patchInput(ctx, patchPath) {
  if (patchPath !== '-') return patchPath;
  const file = ctx.session.tempFile('patch', '-');
  const { limit, tooLong } = stdinBound(ctx);
  await ctx.session.readStdin(file, limit, tooLong);
  ctx.session.throwIfInterrupted();
  return file;
}

// Applies the patch on standard input to OLD as it arrives, through the
// module's patch stream; under --max-size the patch is refused once it is
// longer than an output of that size can need.
function patchFromStdin(ctx, oldPath, target, options) {
  const { limit, tooLong } = stdinBound(ctx);
  return ctx.session.pipeStdin(ctx.bindelta.createPatchStream(oldPath, target, options), limit, tooLong);
}

// Whether an output operand is standard output: -, /dev/stdout, /dev/fd/1,
// /proc/self/fd/1. Other descriptor links (/dev/stderr) are refused.
function toStandardOutput(file, operand) {
  return isStandardOutput(file, () => notAFile(file, operand));
}

async function runDiff(ctx, [oldPath, newPath, patchPath]) {
  const toStdout = toStandardOutput(patchPath, 'PATCH');
  checkStdio({ toStdout });
  if (!toStdout) checkOutput(patchPath, 'PATCH', ctx.values.force);
  const target = toStdout ? ctx.session.tempFile('patch', patchPath) : patchPath;
  const extra = {};
  if (ctx.level !== undefined) extra.level = ctx.level;
  if (ctx.values.checksum) extra.checksum = true;
  if (ctx.values.header) extra.header = true;
  if (ctx.format !== undefined) extra.format = ctx.format;
  const { seconds } = await operate(ctx,
    (options) => ctx.bindelta.diff(oldPath, newPath, target, { ...options, ...extra }));
  const sizes = ctx.bindelta.getCompressionRatioSync(oldPath, newPath, target);
  if (toStdout) {
    ctx.dataOnStdout = true;
    await ctx.session.writeStdout(target, ctx.session.display(target));
  }
  report(ctx, { ...sizes, seconds }, (human) => formatTable([
    ...ratioRows(sizes, human),
    ['time', formatSeconds(seconds, human)],
  ]));
  return EXIT_OK;
}

async function runPatch(ctx, [oldPath, newPath, patchPath]) {
  const toStdout = toStandardOutput(newPath, 'NEW');
  checkStdio({ toStdout, fromStdin: patchPath === '-' });
  if (toStdout && ctx.mode !== undefined) {
    throw new UsageError('--mode applies to a file, not to standard output');
  }
  if (!toStdout) checkOutput(newPath, 'NEW', ctx.values.force);
  // Taken before the work, since OLD may also be NEW.
  const mode = toStdout ? undefined : ctx.mode ?? oldMode(oldPath);
  const target = toStdout ? ctx.session.tempFile('new', newPath) : newPath;
  const extra = ctx.maxSize === undefined ? {} : { maxOutputSize: ctx.maxSize };
  // The module gives NEW its mode through the file's own descriptor.
  if (mode !== undefined) extra.mode = mode;
  const { seconds } = await operate(ctx, (options) => (patchPath === '-'
    ? patchFromStdin(ctx, oldPath, target, { ...options, ...extra })
    : ctx.bindelta.patch(oldPath, target, patchPath, { ...options, ...extra })));
  const newSize = ctx.bindelta.getFileSizeSync(target);
  if (toStdout) {
    ctx.dataOnStdout = true;
    await ctx.session.writeStdout(target, ctx.session.display(target));
  }
  report(ctx, { newSize, seconds }, (human) => formatTable([
    ['new size', formatSize(newSize, human)],
    ['time', formatSeconds(seconds, human)],
  ]));
  return EXIT_OK;
}

function oldMode(oldPath) {
  try {
    return fs.statSync(oldPath).mode & 0o777;
  } catch {
    return undefined; // The module reports the missing OLD.
  }
}

async function runVerify(ctx, [oldPath, newPath, patchPath]) {
  checkStdio({ fromStdin: patchPath === '-' });
  const patchFile = await patchInput(ctx, patchPath);
  const extra = ctx.maxSize === undefined ? {} : { maxOutputSize: ctx.maxSize };
  const { result: match, seconds } = await operate(ctx,
    (options) => ctx.bindelta.verifyPatch(oldPath, newPath, patchFile, { ...options, ...extra }));
  report(ctx, { match, seconds }, match
    ? `${patchPath} turns ${oldPath} into ${newPath}\n`
    : `${patchPath} does not turn ${oldPath} into ${newPath}\n`);
  return match ? EXIT_OK : EXIT_MISMATCH;
}

async function runInfo(ctx, [patchPath]) {
  const { header, ...info } = ctx.bindelta.getPatchInfoSync(patchPath, { header: true });
  const rows = (human) => [
    ['size', formatSize(info.size, human)],
    ['compressed', String(info.compressed)],
  ];
  if (header === null) {
    report(ctx, info, (human) => formatTable(rows(human)));
    return EXIT_OK;
  }
  report(ctx, { ...info, header }, (human) => formatTable([
    ...rows(human),
    ['format', String(header.format)],
    ...(header.damaged ? [['header', 'damaged']] : [
      ['old size', formatSize(header.oldSize, human)],
      ['new size', formatSize(header.newSize, human)],
      ['digest', header.digest],
      ['old digest', header.oldDigest],
      ['new digest', header.newDigest],
    ]),
  ]));
  return EXIT_OK;
}

async function runDigest(ctx, [filePath]) {
  const result = await fileDigest(filePath);
  report(ctx, result, (human) => formatTable([
    ['size', formatSize(result.size, human)],
    ['digest', result.digest],
  ]));
  return EXIT_OK;
}

async function runRatio(ctx, [oldPath, newPath, patchPath]) {
  const sizes = ctx.bindelta.getCompressionRatioSync(oldPath, newPath, patchPath);
  report(ctx, sizes, (human) => formatTable(ratioRows(sizes, human)));
  return EXIT_OK;
}

module.exports = {
  COMMANDS, OPTION_HELP, CommandError, UsageError, mainHelp, commandHelp, notAFile,
};
