'use strict';
// The readers of what callers pass besides paths: the options objects of
// the long operations and the byte views of the Buffer calls. Each reader
// checks its value the way Node's own functions do (a TypeError with code
// "ERR_INVALID_ARG_TYPE" for a wrong type, "ERR_INVALID_ARG_VALUE" for a
// value out of range, and a message that ends in what was received) and
// returns plain values, with every default filled in:
//
//   readDiffOptions(options)   -> { signal, onProgress, memoryLimit, level,
//                                   checksum, header, format, mode }
//   readPatchOptions(options)  -> { signal, onProgress, memoryLimit,
//                                   maxOutputSize, mode }
//   readVerifyOptions(options) -> { signal, onProgress, memoryLimit,
//                                   maxOutputSize }
//   readView(value, name)      -> value, when it is a Buffer, a TypedArray
//                                 or a DataView
//
// `signal` and `onProgress` are undefined when not given; `memoryLimit`,
// `maxOutputSize` and `mode` are -1 then (`mode` -1: 0666 reduced by the
// umask). Anything but an object (null included) in place of an options
// object means no options. Each property is read once, in a fixed order, so
// a getter that throws makes the reader throw that.
//
// `plainTail(values)` lays the values out as the native entries take them.
const { types } = require('node:util');

const NONE = -1;
const MIN_LEVEL = 1;
const MAX_LEVEL = 22;
const DEFAULT_LEVEL = 3;
// The second format's streams are small: its default is zstd's strongest
// level.
const FORMAT2_LEVEL = 22;

// How many UTF-8 bytes of a string a message shows before "...".
const SHOWN_STRING_BYTES = 31;

function utf8Length(codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  return codePoint < 0x10000 ? 3 : 4;
}

// The first SHOWN_STRING_BYTES bytes of `text` in UTF-8, whole characters
// only, then "..." when there was more. Unpaired surrogates count as the
// replacement character they are written as.
function shownString(text) {
  let shown = '';
  let bytes = 0;
  for (const ch of text.toWellFormed()) {
    bytes += utf8Length(ch.codePointAt(0));
    if (bytes > SHOWN_STRING_BYTES) return `${shown}...`;
    shown += ch;
  }
  return shown;
}

// What a message says a value was.
function describe(value) {
  switch (typeof value) {
    case 'undefined': return 'undefined';
    case 'boolean': return `type boolean (${value})`;
    case 'number': return `type number (${String(value)})`;
    case 'string': return `type string ('${shownString(value)}')`;
    case 'symbol': return 'type symbol';
    case 'bigint': return 'type bigint';
    case 'function': return 'function';
    default: return value === null ? 'null' : 'an instance of Object';
  }
}

function invalid(code, message, received) {
  const error = new TypeError(`${message}. Received ${describe(received)}`);
  error.code = code;
  return error;
}

function isAbortSignal(value) {
  const { AbortSignal } = globalThis;
  return typeof value === 'object' && value !== null && typeof AbortSignal === 'function' &&
    value instanceof AbortSignal;
}

// The integer property `name` of `options`, from `low` to `high`; `NONE`
// when it is undefined.
function readInteger(options, name, what, low, high) {
  const value = options[name];
  if (value === undefined) return NONE;
  if (typeof value !== 'number') throw invalid('ERR_INVALID_ARG_TYPE', what, value);
  if (!(value >= low && value <= high) || Math.floor(value) !== value) {
    throw invalid('ERR_INVALID_ARG_VALUE', what, value);
  }
  return value;
}

function readBoolean(options, name) {
  const value = options[name];
  if (value === undefined) return false;
  if (typeof value !== 'boolean') {
    throw invalid('ERR_INVALID_ARG_TYPE', `The "options.${name}" property must be of type boolean`, value);
  }
  return value;
}

const sizeMessage = (name) => `The "options.${name}" property must be a non-negative integer number of bytes`;
const MODE_MESSAGE = 'The "options.mode" property must be an integer from 0 to 0o7777';

// What every long operation takes: signal, onProgress, memoryLimit.
function readCommon(options) {
  const signal = options.signal;
  if (signal !== undefined && !isAbortSignal(signal)) {
    throw invalid('ERR_INVALID_ARG_TYPE', 'The "options.signal" property must be an instance of AbortSignal', signal);
  }
  const onProgress = options.onProgress;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw invalid('ERR_INVALID_ARG_TYPE', 'The "options.onProgress" property must be of type function', onProgress);
  }
  const memoryLimit = readInteger(options, 'memoryLimit', sizeMessage('memoryLimit'), 0, Number.MAX_SAFE_INTEGER);
  return { signal, onProgress, memoryLimit };
}

const isOptions = (options) => typeof options === 'object' && options !== null;

function readDiffOptions(options) {
  const common = isOptions(options) ? readCommon(options) : { signal: undefined, onProgress: undefined, memoryLimit: NONE };
  const values = { ...common, level: DEFAULT_LEVEL, checksum: false, header: false, format: 1, mode: NONE };
  if (!isOptions(options)) return values;
  const level = readInteger(options, 'level',
    `The "options.level" property must be an integer from ${MIN_LEVEL} to ${MAX_LEVEL}`, MIN_LEVEL, MAX_LEVEL);
  if (level !== NONE) values.level = level;
  values.checksum = readBoolean(options, 'checksum');
  values.header = readBoolean(options, 'header');
  const format = options.format;
  if (format !== undefined) {
    const what = 'The "options.format" property must be 1 or 2';
    if (typeof format !== 'number') throw invalid('ERR_INVALID_ARG_TYPE', what, format);
    if (format !== 1 && format !== 2) throw invalid('ERR_INVALID_ARG_VALUE', what, format);
    values.format = format;
    if (format === 2 && level === NONE) values.level = FORMAT2_LEVEL;
  }
  values.mode = readInteger(options, 'mode', MODE_MESSAGE, 0, 0o7777);
  return values;
}

function readPatchLike(options, withMode) {
  if (!isOptions(options)) {
    const values = { signal: undefined, onProgress: undefined, memoryLimit: NONE, maxOutputSize: NONE };
    return withMode ? { ...values, mode: NONE } : values;
  }
  const values = readCommon(options);
  values.maxOutputSize = readInteger(options, 'maxOutputSize', sizeMessage('maxOutputSize'), 0,
    Number.MAX_SAFE_INTEGER);
  if (withMode) values.mode = readInteger(options, 'mode', MODE_MESSAGE, 0, 0o7777);
  return values;
}

// getPatchInfoSync's: whether to read the patch's header too.
function readInfoOptions(options) {
  return { header: isOptions(options) ? readBoolean(options, 'header') : false };
}

const readPatchOptions = (options) => readPatchLike(options, true);
const readVerifyOptions = (options) => readPatchLike(options, false);

// The typed arrays whose bytes the native module knows how to read; a
// newer element type is refused rather than read at a guessed size.
const VIEW_TYPES = new Set([
  'Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array', 'Uint32Array',
  'Float32Array', 'Float64Array', 'BigInt64Array', 'BigUint64Array',
]);
// The element type a typed array really has (its internal slot, which no
// property can fake).
const typedArrayName = Object.getOwnPropertyDescriptor(
  Object.getPrototypeOf(Uint8Array.prototype), Symbol.toStringTag).get;

function readView(value, name) {
  if (types.isDataView(value) || (types.isTypedArray(value) && VIEW_TYPES.has(typedArrayName.call(value)))) {
    return value;
  }
  throw invalid('ERR_INVALID_ARG_TYPE',
    `The "${name}" argument must be an instance of Buffer, TypedArray, or DataView`, value);
}

// The values in the order the native entries take them (level, checksum,
// format, header, memoryLimit, maxOutputSize, mode); what an operation
// does not take is given as its default.
function plainTail(values) {
  return [
    values.level ?? DEFAULT_LEVEL, values.checksum ?? false, values.format ?? 1, values.header ?? false,
    values.memoryLimit, values.maxOutputSize ?? NONE, values.mode ?? NONE,
  ];
}

module.exports = {
  readDiffOptions, readPatchOptions, readVerifyOptions, readInfoOptions, readView, plainTail, describe, invalid,
};
