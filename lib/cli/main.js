'use strict';

// Command-line front end of bindelta. Exit status: 0 success, 1 when verify
// finds that the patch does not give the new file, 2 for a usage error, 3 when
// an operation fails, 128 + N when signal N stopped it.

const { parseArgs } = require('node:util');
const {
  COMMANDS, UsageError, mainHelp, commandHelp, notAFile,
} = require('./commands');
const { Session, Interrupted, signalStatus } = require('./session');

const EXIT_USAGE = 2;
const EXIT_FAILURE = 3;

const OPTIONS = {
  json: { type: 'boolean' },
  quiet: { type: 'boolean', short: 'q' },
  progress: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean', short: 'v' },
  force: { type: 'boolean', short: 'f' },
  level: { type: 'string' },
  checksum: { type: 'boolean' },
  header: { type: 'boolean' },
  format: { type: 'string' },
  mode: { type: 'string' },
  'max-size': { type: 'string' },
  memory: { type: 'string' },
};
const MAX_LEVEL = 22;
// Levels written as -N, as zstd spells them.
const SHORT_LEVELS = 19;
const SIZE_UNITS = { '': 1, K: 1024, M: 1024 ** 2, G: 1024 ** 3, T: 1024 ** 4 };

// Spellings parseArgs does not know: -V, and -1 ... -19 for the level.
// Everything after -- is left alone.
function rewrite(argv) {
  const end = argv.indexOf('--');
  const options = end === -1 ? argv : argv.slice(0, end);
  const rest = end === -1 ? [] : argv.slice(end);
  return [...options.map((arg) => {
    if (arg === '-V') return '--version';
    const level = /^-(\d+)$/.exec(arg);
    if (level === null) return arg;
    const n = Number(level[1]);
    if (n < 1 || n > SHORT_LEVELS) {
      throw new UsageError(`unknown option '${arg}' (-1 to -${SHORT_LEVELS}; --level N goes up to ${MAX_LEVEL})`);
    }
    return `--level=${n}`;
  }), ...rest];
}

function parse(argv) {
  let parsed;
  try {
    parsed = parseArgs({ args: rewrite(argv), allowPositionals: true, strict: true, options: OPTIONS });
  } catch (err) {
    if (err instanceof UsageError) throw err;
    const unknown = /^Unknown option '([^']*)'/.exec(err.message);
    if (err.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION' && unknown !== null) {
      throw new UsageError(
        `Unknown option '${unknown[1]}'. To specify a positional argument starting with a '-', ` +
        `place it at the end of the command after '--', as in '-- "${unknown[1]}"'.`);
    }
    throw new UsageError(err.message);
  }
  const { values, positionals } = parsed;
  let [name, ...operands] = positionals;
  let help = values.help === true;
  if (name === 'help') {
    if (operands.length > 1) throw new UsageError('help takes at most one command');
    help = true;
    [name, ...operands] = operands;
  }
  if (name !== undefined && !Object.hasOwn(COMMANDS, name)) {
    throw new UsageError(`unknown command '${name}'`);
  }
  return { name, operands, values, help, version: values.version === true };
}

// Checks the operands and options against the command; returns the option
// values in the form the operations take.
function check(request) {
  const { name, operands, values } = request;
  const command = COMMANDS[name];
  if (operands.length !== command.operands.length) {
    throw new UsageError(
      `${name} takes ${command.operands.length === 1 ? 'one argument' : `${command.operands.length} arguments`}` +
      ` (${command.operands.join(' ')}), got ${operands.length}`);
  }
  for (const option of ['force', 'level', 'checksum', 'header', 'format', 'mode', 'max-size', 'memory']) {
    if (values[option] !== undefined && !command.options.includes(option)) {
      const users = Object.keys(COMMANDS).filter((n) => COMMANDS[n].options.includes(option));
      throw new UsageError(`--${option} applies to ${users.join(' and ')} only`);
    }
  }
  operands.forEach((operand, i) => {
    const role = command.operands[i];
    if (operand === '-' && command.stdio[role] === undefined) {
      const roles = Object.keys(command.stdio);
      throw new UsageError(
        `${name} takes - ${roles.length === 0 ? 'as no argument' : `only as ${roles.join(' or ')}`}` +
        ' (./- names a file called -)');
    }
  });
  const parsed = {};
  if (values.level !== undefined) {
    const level = /^\d+$/.test(values.level) ? Number(values.level) : NaN;
    if (!(level >= 1 && level <= MAX_LEVEL)) {
      throw new UsageError(`--level takes a whole number from 1 to ${MAX_LEVEL}, not '${values.level}'`);
    }
    parsed.level = level;
  }
  if (values.format !== undefined) {
    if (values.format !== '1' && values.format !== '2') {
      throw new UsageError(`--format takes 1 or 2, not '${values.format}'`);
    }
    parsed.format = Number(values.format);
  }
  if (values.mode !== undefined) {
    if (!/^[0-7]{1,4}$/.test(values.mode)) {
      throw new UsageError(`--mode takes octal permission bits such as 755, not '${values.mode}'`);
    }
    parsed.mode = parseInt(values.mode, 8);
  }
  if (values['max-size'] !== undefined) parsed.maxSize = parseSize('max-size', values['max-size']);
  if (values.memory !== undefined) parsed.memory = parseSize('memory', values.memory);
  return parsed;
}

// A size option's bytes: digits, then K, M, G or T for KiB ... TiB.
function parseSize(option, text) {
  const size = /^(\d+)([KMGT]?)$/i.exec(text);
  const bytes = size === null ? NaN : Number(size[1]) * SIZE_UNITS[size[2].toUpperCase()];
  if (!Number.isSafeInteger(bytes)) {
    throw new UsageError(`--${option} takes a number of bytes (K, M, G for KiB, MiB, GiB), not '${text}'`);
  }
  return bytes;
}

// The error as { message, code, path, ... }, its message naming the path it
// is about, followed by what else the error carries (`errno`, `syscall`,
// `corrupt`, `kind`; `name` and `signal` of an interruption: its own
// properties with plain values). The module's errors and the command's own
// say which file they are about in `path`.
function describe(err, request, session) {
  const described = { message: null, code: null, path: null };
  if (err instanceof Interrupted) {
    described.message = err.message;
    described.code = err.code;
  } else {
    const raw = err instanceof Error ? err.message : String(err);
    described.code = err !== null && typeof err === 'object' && typeof err.code === 'string' ? err.code : null;
    let file = err !== null && typeof err === 'object' && typeof err.path === 'string' ? err.path : null;
    let message = session.displayText(raw);
    if (file !== null) {
      file = session.display(file);
      const command = COMMANDS[request.name];
      const output = command.output?.(request.operands);
      if (file === output && err.kind === 'not-file') {
        message = notAFile(file, command.operands[request.operands.indexOf(output)]).message;
      } else if (!message.includes(`: ${file}`)) {
        message = `${file}: ${message}`;
      }
    }
    described.message = message;
    described.path = file;
  }
  if (err !== null && typeof err === 'object') {
    for (const [key, value] of Object.entries(err)) {
      if (Object.hasOwn(described, key) || key === 'stack') continue;
      if (typeof value === 'string') described[key] = session.displayText(value);
      else if (typeof value === 'number' || typeof value === 'boolean') described[key] = value;
    }
  }
  return described;
}

// Errors go to standard error, as text or, with --json, as one object: never
// to standard output, which may carry data that a pipe passes on.
function printError(json, error) {
  if (json) {
    process.stderr.write(JSON.stringify({ error }) + '\n');
  } else {
    const code = error.code === null ? '' : ` (${error.code})`;
    process.stderr.write(`bindelta: ${error.message}${code}\n`);
  }
}

function printUsageError(json, err) {
  if (json) {
    printError(true, { message: err.message, code: 'ERR_USAGE', path: null });
  } else {
    process.stderr.write(`bindelta: ${err.message}\nRun 'bindelta --help' for usage.\n`);
  }
}

async function main(argv) {
  // Known before the parse, so that a usage error is reported in JSON too.
  const end = argv.indexOf('--');
  const json = (end === -1 ? argv : argv.slice(0, end)).includes('--json');
  let request;
  let parsed;
  try {
    request = parse(argv);
    if (request.help) {
      process.stdout.write(request.name === undefined ? mainHelp() : commandHelp(request.name));
      return 0;
    }
    if (request.version) {
      process.stdout.write(`${require('../../package.json').version}\n`);
      return 0;
    }
    if (request.name === undefined) throw new UsageError('no command given');
    parsed = check(request);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    printUsageError(json, err);
    return EXIT_USAGE;
  }

  const { values } = request;
  const quiet = values.quiet === true;
  const session = new Session();
  const ctx = {
    bindelta: null,
    session,
    values,
    ...parsed,
    json: values.json === true,
    quiet,
    progress: !quiet && (values.progress === true || process.stderr.isTTY === true),
    // Set once the data has started on standard output: results then go to
    // standard error.
    dataOnStdout: false,
  };
  session.start();
  try {
    // Loaded only now, so that --help and --version work without the addon.
    ctx.bindelta = require('../..');
    const status = await COMMANDS[request.name].run(ctx, request.operands);
    session.throwIfInterrupted();
    return status;
  } catch (err) {
    session.stopBar();
    if (err instanceof UsageError) {
      printUsageError(ctx.json, err);
      return EXIT_USAGE;
    }
    const interrupted = session.received !== null;
    const error = interrupted
      ? describe(new Interrupted(session.received), request, session)
      : describe(err, request, session);
    printError(ctx.json, error);
    return interrupted ? signalStatus(session.received) : EXIT_FAILURE;
  } finally {
    session.end();
  }
}

module.exports = { main };
