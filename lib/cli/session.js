'use strict';

// What one run of a long command holds that must not outlive it: the abort
// controller that SIGINT, SIGTERM and SIGHUP trigger, the private temporary
// directory behind standard input and output, and the progress bar.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Transform } = require('node:stream');
const { pipeline } = require('node:stream/promises');

const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// The status a shell gives a command that a signal ended: 128 + its number.
function signalStatus(name) {
  return 128 + os.constants.signals[name];
}

class Interrupted extends Error {
  constructor(signal) {
    super(`interrupted by ${signal}`);
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
    this.signal = signal;
  }
}

// A failure to read standard input or write standard output (a closed pipe)
// is about the operand that named the stream: '-', or a path such as
// /dev/stdout.
async function onStream(copy, name) {
  try {
    await copy;
  } catch (err) {
    if (err !== null && typeof err === 'object' && err.name !== 'AbortError') err.path = name;
    throw err;
  }
}

// Passes at most `limit` bytes along; one more fails the copy with
// `tooLong()`.
function atMost(limit, tooLong) {
  let seen = 0;
  return new Transform({
    transform(chunk, encoding, done) {
      seen += chunk.length;
      if (seen > limit) done(tooLong());
      else done(null, chunk);
    },
  });
}

class Session {
  constructor() {
    this.controller = new AbortController();
    this.signal = this.controller.signal;
    // The first signal received, by name.
    this.received = null;
    this.tempDir = null;
    // Paths of temporary files, and what they stand for in messages.
    this.aliases = new Map();
    this.bar = null;
    this.handlers = SIGNALS.map((name) => [name, () => this.interrupt(name)]);
    // The last way out (process.exit, an uncaught exception) still removes
    // the temporary files.
    this.onExit = () => this.removeTemp();
  }

  start() {
    process.on('exit', this.onExit);
    for (const [name, handler] of this.handlers) process.on(name, handler);
  }

  end() {
    this.stopBar();
    this.removeTemp();
    for (const [name, handler] of this.handlers) process.removeListener(name, handler);
    process.removeListener('exit', this.onExit);
  }

  // The first signal aborts the running step; its rejection then unwinds the
  // command. A second one while that is under way leaves at once.
  interrupt(name) {
    if (this.received === null) {
      this.received = name;
      this.stopBar();
      this.controller.abort(new Interrupted(name));
      return;
    }
    this.stopBar();
    this.removeTemp();
    process.exit(signalStatus(this.received));
  }

  // Throws the interruption when a signal came, even if the step it was
  // meant to stop finished anyway.
  throwIfInterrupted() {
    if (this.received !== null) throw new Interrupted(this.received);
  }

  stopBar() {
    if (this.bar !== null) {
      this.bar.stop();
      this.bar = null;
    }
  }

  // A path in a directory of this run's own (mode 0700, made on first use),
  // shown as `alias` in messages.
  tempFile(name, alias) {
    if (this.tempDir === null) {
      this.tempDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-'));
    }
    const file = path.join(this.tempDir, name);
    this.aliases.set(file, alias);
    return file;
  }

  removeTemp() {
    if (this.tempDir !== null) {
      fs.rmSync(this.tempDir, { recursive: true, force: true });
      this.tempDir = null;
    }
  }

  // The name a message should use for a path: '-' for the files behind
  // standard input and output.
  display(file) {
    return this.aliases.get(file) ?? file;
  }

  // Replaces the temporary paths in a message by what they stand for.
  displayText(text) {
    let result = text;
    for (const [file, alias] of this.aliases) result = result.split(file).join(alias);
    return result;
  }

  // Copies standard input into a new private file; more than `limit` bytes
  // fail the copy with `tooLong()`.
  async readStdin(file, limit = Infinity, tooLong = null) {
    const target = fs.createWriteStream(file, { flags: 'wx', mode: 0o600 });
    const steps = limit === Infinity ? [process.stdin, target] : [process.stdin, atMost(limit, tooLong), target];
    await onStream(pipeline(...steps, { signal: this.signal }), '-');
  }

  // Streams standard input into `target` (a Writable, such as the module's
  // patch stream) to its end; more than `limit` bytes fail the copy with
  // `tooLong()`. A failure that names no file is about what standard input
  // carried, and is said to be about '-'.
  async pipeStdin(target, limit = Infinity, tooLong = null) {
    const steps = limit === Infinity ? [process.stdin, target] : [process.stdin, atMost(limit, tooLong), target];
    try {
      await pipeline(...steps, { signal: this.signal });
    } catch (err) {
      if (err !== null && typeof err === 'object' && err.name !== 'AbortError' && typeof err.path !== 'string') {
        err.path = '-';
      }
      throw err;
    }
  }

  // Copies a file to standard output, which stays open. `name` is what the
  // command line called standard output.
  async writeStdout(file, name = '-') {
    await onStream(pipeline(fs.createReadStream(file), process.stdout,
      { signal: this.signal, end: false }), name);
  }
}

module.exports = { Session, Interrupted, signalStatus };
