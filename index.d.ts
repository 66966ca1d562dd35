// Type declarations for the bindelta native module.
//
// Every argument is a file path string, handed to the operating system as
// given: a relative path is resolved against the process's current directory.
// Outputs are always files written through a temporary file that is renamed
// onto the requested path only when complete, so an output path either keeps
// its earlier contents or holds the complete result.

import type { Writable } from 'node:stream';

/**
 * The `code` of an error thrown or rejected with by this module: the name of
 * the Node-API status behind the failure. Every failure of a file operation
 * (missing input, unreadable or corrupt patch, a full disk, ...) is
 * `"GenericFailure"`; an argument that is not a string is `"StringExpected"`.
 * The other names only appear when the host itself fails a call.
 */
export type BindeltaErrorCode =
  | 'Ok'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/**
 * The shape of the errors this module throws (synchronous functions) or
 * rejects with (promise-returning functions). It is a plain `Error`: its
 * `name` is `"Error"`, except for a cancelled task, whose `name` and
 * `message` are both `"AbortError"`.
 *
 * One exception to the shape: when describing a bad object argument makes
 * `JSON.stringify` throw (a cyclic object, a BigInt inside it), that thrown
 * error itself reaches the caller unchanged.
 *
 * @example
 * try {
 *   patchSync('old.bin', 'new.bin', 'missing.patch');
 * } catch (e) {
 *   const err = e as BindeltaError;
 *   err.code;    // "GenericFailure"
 *   err.message; // "Patch file not found: missing.patch"
 * }
 */
export interface BindeltaError extends Error {
  /** The status name, for example `"GenericFailure"` or `"StringExpected"`. */
  readonly code: BindeltaErrorCode;
  /**
   * What failed, for example `"Old file not found: a.bin"`, or an operating
   * system error such as `"No such file or directory (os error 2)"`. May be
   * empty when the host reports a failure without a text.
   */
  message: string;
  /**
   * The file the failure is about (an input, the patch, or the output), as
   * the caller passed it. Absent for failures about no file, such as a bad
   * argument.
   */
  readonly path?: string;
  /**
   * For a failed system call: the error number, negative as in Node's own
   * file errors (`-2` for a missing file, `-28` for a full disk).
   */
  readonly errno?: number;
  /** For a failed system call: its name, such as `"open"` or `"write"`. */
  readonly syscall?: string;
  /**
   * `true` when the content of the patch is at fault (damaged, truncated, or
   * not fitting the old file) rather than the system; absent otherwise.
   */
  readonly corrupt?: true;
  /**
   * What kind of failure it is, present on every failure of an operation
   * (absent for a bad argument, a failed Node-API call, and the
   * {@link AbortError} of a stopped task). See
   * {@link BindeltaErrorKind}.
   */
  readonly kind?: BindeltaErrorKind;
}

/**
 * The kind of an operation's failure, one fixed string for each:
 * - `"not-found"`: a file is not there (`errno` -2), and every
 *   "... not found: ..." error, whatever its `errno`.
 * - `"not-file"`: a directory, device, FIFO or socket where a file is needed.
 * - `"invalid-path"`: a path that names no file (a NUL byte, no file name).
 * - `"no-space"`: the file system is full or the quota used up (`errno` -28, -122).
 * - `"out-of-memory"`: memory for the work could not be had, or the work
 *   would need more than the memory limit (`memoryLimit`, or the system's).
 * - `"aborted"`: the operation was stopped from outside.
 * - `"changed"`: an input changed while it was read.
 * - `"too-large"`: the patch gives more than `maxOutputSize` bytes.
 * - `"wrong-old-file"`: a format-2 patch was made from another old file.
 * - `"corrupt"`: the patch's content is at fault (`corrupt` is `true`).
 * - `"system"`: any other failed system call (`errno`, `syscall` say which).
 * - `"other"`: none of these.
 */
export type BindeltaErrorKind =
  | 'not-found'
  | 'not-file'
  | 'invalid-path'
  | 'no-space'
  | 'out-of-memory'
  | 'aborted'
  | 'changed'
  | 'too-large'
  | 'wrong-old-file'
  | 'corrupt'
  | 'system'
  | 'other';

/** What {@link getPatchInfoSync} reports about a patch file. */
export interface PatchInfo {
  /** The patch file's size in bytes. */
  size: number;
  /** Always true: patch files are always compressed. */
  compressed: true;
}

/**
 * What a patch's header holds (docs/patch-header.md): the sizes and digests
 * of the old and new file it was made from, or `damaged` for a header that
 * does not read (for format 1, also one whose own check fails; format 2's
 * check covers the whole patch and is left to patch and verify).
 */
export type PatchHeader =
  | { format: 1 | 2; damaged: true }
  | {
      format: 1 | 2;
      oldSize: number;
      newSize: number;
      /**
       * The kind of digest: `"sha256-tree"` (what diff writes: the SHA-256
       * of the SHA-256 digests of the file's 256 KiB pieces and its length;
       * `bindelta digest FILE` prints it) or `"sha256"` (each file's plain
       * SHA-256, in patches made by earlier builds).
       */
      digest: 'sha256-tree' | 'sha256';
      /** The old file's digest, in hex. */
      oldDigest: string;
      /** The new file's digest, in hex. */
      newDigest: string;
    };

/** Options of {@link getPatchInfoSync}. */
export interface PatchInfoOptions {
  /**
   * Also read the patch's header from its first bytes: the result then has
   * `header`, null for a patch without one (or for anything but a regular
   * file). A file that cannot be read fails with Node's own file system
   * error (such as code `"EACCES"`). Default false.
   */
  header?: boolean;
}

/** What {@link getCompressionRatioSync} reports. */
export interface CompressionRatio {
  /** Size in bytes of the old file. */
  oldSize: number;
  /** Size in bytes of the new file. */
  newSize: number;
  /** Size in bytes of the patch file. */
  patchSize: number;
  /**
   * The patch size as a percentage of the old and new sizes added together:
   * a 50-byte patch between two 100-byte files gives 25. It is 0 when both
   * files are empty, and is not capped at 100.
   */
  ratio: number;
}

/**
 * Makes a patch that turns the file at `oldPath` into the file at `newPath`
 * and writes it to `patchPath` (a compressed stream; an existing file there
 * is replaced). Blocks the calling thread until done. Needs about 5.5 times
 * the old file's size in memory; where that would pass what the system
 * allows, the diff takes the bounded search (16 bytes per block of the old
 * file plus about 26 MiB, see the README), and fails at once only when not
 * even that fits (see {@link TaskOptions.memoryLimit}). It uses up to
 * seven helper threads on larger files (to index an old file of 128 KiB or
 * more, to search a new file of 1 MiB or more), fewer on fewer cores.
 *
 * @param oldPath the old (base) file, read
 * @param newPath the new file, read
 * @param patchPath the patch file, written
 * @throws {BindeltaError} code `"GenericFailure"` with `"Old file not found: "`
 *   or `"New file not found: "` and the path, `"Invalid file path"` when
 *   `patchPath` names no file, or the system's error text for a failure to
 *   read or write; nothing is written at `patchPath` then. Code
 *   `"StringExpected"` when an argument is not a string.
 */
export declare function diffSync(oldPath: string, newPath: string, patchPath: string): void;

/**
 * Applies the patch at `patchPath` to the file at `oldPath` and writes the
 * rebuilt file to `newPath` (an existing file there is replaced). Blocks the
 * calling thread until done.
 *
 * @param oldPath the old (base) file, read
 * @param newPath the rebuilt new file, written
 * @param patchPath the patch file made by {@link diffSync} or {@link diff}, read
 * @throws {BindeltaError} code `"GenericFailure"` with `"Old file not found: "`
 *   or `"Patch file not found: "` and the path, `"Invalid file path"` when
 *   `newPath` names no file, the decoder's or applier's text for a patch that
 *   does not fit the old file or is corrupt (`"unexpected end of file"`,
 *   `"invalid data"`, `"incomplete frame"`, ...), or the system's error text;
 *   nothing is written at `newPath` then. Code `"StringExpected"` when an
 *   argument is not a string.
 */
export declare function patchSync(oldPath: string, newPath: string, patchPath: string): void;

/**
 * Tells whether the patch at `patchPath` turns the file at `oldPath` into
 * exactly the file at `newPath`. Writes nothing; reads all three files into
 * memory. Blocks the calling thread until done.
 *
 * @param oldPath the old (base) file, read
 * @param newPath the expected new file, read
 * @param patchPath the patch file, read
 * @returns true when the rebuilt bytes equal the new file, false when they differ
 * @throws {BindeltaError} code `"GenericFailure"` when a file cannot be read
 *   (the system's error text, no path) or the patch cannot be applied to this
 *   old file (the decoder's or applier's text): a broken patch is an error,
 *   not false. Code `"StringExpected"` when an argument is not a string.
 */
export declare function verifyPatchSync(oldPath: string, newPath: string, patchPath: string): boolean;

/**
 * Reports the size of a patch file. Reads only the file's metadata; the
 * contents are not checked. With `{ header: true }`, also what the patch's
 * header holds (its first bytes are read).
 *
 * @param patchPath the patch file
 * @throws {BindeltaError} code `"GenericFailure"` with the system's error
 *   text when the file's metadata cannot be read. Code `"StringExpected"`
 *   when the argument is not a string. `ERR_INVALID_ARG_TYPE` when
 *   `options.header` is not a boolean.
 */
export declare function getPatchInfoSync(patchPath: string): PatchInfo;
export declare function getPatchInfoSync(
  patchPath: string,
  options: PatchInfoOptions & { header: true },
): PatchInfo & { header: PatchHeader | null };
export declare function getPatchInfoSync(
  patchPath: string,
  options?: PatchInfoOptions,
): PatchInfo & { header?: PatchHeader | null };

/**
 * Returns the size in bytes of any file (symbolic links are followed).
 *
 * @param filePath the file
 * @throws {BindeltaError} code `"GenericFailure"` with the system's error
 *   text, for example `"No such file or directory (os error 2)"`. Code
 *   `"StringExpected"` when the argument is not a string.
 */
export declare function getFileSizeSync(filePath: string): number;

/**
 * Checks that a path names a regular file (symbolic links are followed) that
 * this process can open for reading. Returns nothing when it does.
 *
 * @param filePath the file
 * @throws {BindeltaError} code `"GenericFailure"` with `"File not found: "`
 *   or `"Path is not a file: "` and the path, or the system's error text when
 *   the file cannot be opened (no read permission). Code `"StringExpected"`
 *   when the argument is not a string.
 */
export declare function checkFileAccessSync(filePath: string): void;

/**
 * Reports the sizes of an old file, a new file and a patch file, and the
 * patch size as a percentage of the other two together. Reads only metadata.
 *
 * @param oldPath the old file
 * @param newPath the new file
 * @param patchPath the patch file
 * @throws {BindeltaError} code `"GenericFailure"` with the system's error text
 *   for the first path whose metadata cannot be read (the text does not say
 *   which). Code `"StringExpected"` when an argument is not a string.
 */
export declare function getCompressionRatioSync(
  oldPath: string,
  newPath: string,
  patchPath: string,
): CompressionRatio;

/** One progress report of a running task; see {@link TaskOptions.onProgress}. */
export interface Progress {
  /**
   * The stage of the work: for {@link diff} `'index'` (the old file read and
   * indexed),
   * `'search'` (the new file searched and the patch compressed) and
   * `'write'` (the patch moved into place); for {@link patch} `'apply'` (the
   * new file rebuilt in memory) and `'write'` (written and moved into place);
   * for {@link verifyPatch} `'apply'`. A diff whose old file's index would
   * not fit in its memory limit takes the bounded search instead, and its
   * first two phases are then `'blocks'` (the old file's blocks hashed) and
   * `'match'` (the new file matched against them and the patch compressed).
   */
  phase: 'index' | 'search' | 'blocks' | 'match' | 'write' | 'apply';
  /** Bytes done in this phase; never smaller than in the report before. */
  done: number;
  /**
   * Bytes of the whole phase: the old file's size (`'index'`, `'blocks'`),
   * the new file's (`'search'`, `'match'`, a patch's `'write'`, a verify's
   * `'apply'`), the
   * patch file's (a diff's `'write'`). For a patch's `'apply'` the new size
   * is not known beforehand: `total` is an estimate from the share of the
   * patch read so far, exact in the phase's last report.
   */
  total: number;
}

/**
 * The options of {@link patch} and {@link verifyPatch}; {@link diff} takes
 * {@link DiffOptions}. Every option may be left out, and a task without
 * options behaves as it always did.
 */
export interface TaskOptions {
  /**
   * Stops the task when it aborts, wherever the work is (within about
   * 100 ms): the promise rejects with an {@link AbortError} whose `cause` is
   * the signal's `reason`, temporary files are removed and the output path is
   * left as it was. An already aborted signal rejects at once and starts
   * nothing. A task that has finished its work by the time the signal aborts
   * resolves as usual; one still waiting for a thread rejects at once. What
   * the signal's getters or its addEventListener throw rejects the promise
   * with that value.
   */
  signal?: AbortSignal;
  /**
   * Called on the JavaScript thread as the work goes on: at most about ten
   * times a second, and once more for the end of each phase (`done ===
   * total`), phases in order; never after the promise has settled. A
   * callback that throws stops the task, and the promise rejects with what
   * it threw, the target left as it was; once a diff's or a patch's output
   * is in place (the last calls of each phase), a throw is dropped and the
   * promise resolves.
   */
  onProgress?: (progress: Progress) => void;
  /**
   * The most bytes the rebuilt new file may have (a non-negative integer).
   */
  maxOutputSize?: number;
  /**
   * The most bytes of memory the task may need (a non-negative integer).
   * Left out: the least of the cgroup's `memory.max` (or version 1's
   * `memory.limit_in_bytes`), `MemAvailable` and `RLIMIT_AS`. A task whose
   * known need passes it rejects at once, kind `'out-of-memory'`, with "not
   * enough memory to diff OLD: about N bytes needed, M allowed (SOURCE)" (or
   * "to patch", "to verify"), writing nothing. A diff's need is known before
   * its index is made; a patch's and a verification's as the sizes of their
   * files are known (see the README). A diff whose full index would pass it
   * takes the bounded search, with the smallest block of the old file (16
   * bytes to 64 KiB) whose need fits, and reports the phases `'blocks'` and
   * `'match'` in place of `'index'` and `'search'`; it fails only when not
   * even the largest block fits, naming the lesser need of the two ways.
   */
  memoryLimit?: number;
  /**
   * {@link patch} only: the permission bits of the new file, an integer from
   * 0 to 0o7777 (set-user-ID, set-group-ID and sticky bits included), given
   * exactly, without the umask. Left out: 0666 reduced by the umask. The
   * bits are set through the new file's own descriptor once it is in place;
   * until then only its owner can open it.
   */
  mode?: number;
}

/** The options of {@link diff}: those of every task, and the compression. */
export interface DiffOptions extends Omit<TaskOptions, 'maxOutputSize'> {
  /**
   * The zstd compression level, an integer from 1 to 22; 3 when left out,
   * which gives the very bytes a diff without options writes. The stream
   * inside is the same at every level, only its compression differs, so any
   * reader applies the patch; the frame's window stays within the default
   * decoder limit (128 MiB), so `zstd -d` reads it without flags. Higher
   * levels are smaller and slower to make (level 19: about a fifth smaller
   * on executables, several times the diff's time).
   */
  level?: number;
  /**
   * Stores zstd's content checksum in the patch, so that {@link patch} and
   * {@link verifyPatch} fail on a damaged patch ("Restored data doesn't
   * match checksum") rather than write wrong bytes. Default false.
   */
  checksum?: boolean;
  /**
   * Opens a format-1 patch with a header (docs/patch-header.md) that holds the
   * sizes and digests (trees of SHA-256; `bindelta digest FILE` prints one)
   * of the old and new file, in a zstd skippable frame: readers that know nothing of it, `zstd -d` among them, skip it,
   * and the stream after it is the very stream written without it.
   * {@link patch}, {@link verifyPatch}, their synchronous twins and the
   * Buffer calls then hash the old data before anything is rebuilt and fail
   * with "the old file is not the one the patch was made from (its size or
   * digest differs)" (kind "wrong-old-file", `path` the old file) when it
   * is another; rebuilt data that is not the new file the header names
   * fails as a damaged patch ("invalid data"). Default false; a format-2
   * patch always carries such a header.
   */
  header?: boolean;
  /** The permission bits of the patch file, as {@link TaskOptions.mode}. */
  mode?: number;
  /**
   * The patch format: 1 (the default) or 2. Format 1 is one zstd stream of
   * the classic interleaved entries; every bindelta reads it. Format 2 is
   * smaller: the control fields, the diff bytes and the extra bytes go to
   * separate zstd frames behind a header that carries the sizes and digests
   * of both files and a check over the patch (docs/patch-format-2.md).
   * {@link patch}, {@link verifyPatch} and their synchronous twins tell the
   * formats apart by the first bytes; a reader that knows only format 1
   * rejects a format-2 patch as damaged ("invalid data") and writes
   * nothing. A format-2 patch applied to another old file fails with "the old
   * file is not the one the patch was made from (its size or digest
   * differs)"; one whose bytes changed fails with "invalid data". Its level
   * defaults to 22; `checksum` applies to format 1 only.
   */
  format?: 1 | 2;
}

/**
 * The rejection of a task stopped through {@link TaskOptions.signal} (or
 * because its environment went away): as Node's own AbortError.
 */
export interface AbortError extends Error {
  readonly name: 'AbortError';
  readonly code: 'ABORT_ERR';
  /** "The operation was aborted". */
  message: string;
  /** The signal's `reason`. */
  readonly cause?: unknown;
}

/**
 * The synchronous error of an option of the wrong type (`"ERR_INVALID_ARG_TYPE"`)
 * or out of range (`"ERR_INVALID_ARG_VALUE"`): a `TypeError`, thrown before
 * any promise is made, such as `The "options.level" property must be an
 * integer from 1 to 22. Received type number (0)`.
 */
export interface OptionError extends TypeError {
  readonly code: 'ERR_INVALID_ARG_TYPE' | 'ERR_INVALID_ARG_VALUE';
}

/**
 * The promise-returning form of {@link diffSync}: the same work, on one of
 * the module's own threads (four in the process; further tasks queue), so
 * the JavaScript thread and Node's thread pool stay free.
 *
 * @param oldPath the old (base) file, read
 * @param newPath the new file, read
 * @param patchPath the patch file, written
 * @param options signal, progress, compression level and checksum; a value
 *   that is not an object is ignored
 * @returns a promise that resolves with `undefined` once the patch file is
 *   complete, or rejects with a {@link BindeltaError} (code `"GenericFailure"`,
 *   the texts of {@link diffSync}), an {@link AbortError}, or what
 *   `onProgress` or the signal threw.
 * @throws {BindeltaError} synchronously, code `"StringExpected"`, when an
 *   argument is not a string, and an {@link OptionError} for a wrong option;
 *   no work is started then.
 *
 * @example
 * // Give up after ten seconds.
 * await diff('old.bin', 'new.bin', 'update.patch', { signal: AbortSignal.timeout(10_000) });
 */
export declare function diff(oldPath: string, newPath: string, patchPath: string,
  options?: DiffOptions): Promise<void>;

/**
 * The promise-returning form of {@link patchSync}: the same work, on one of
 * the module's own threads.
 *
 * @param oldPath the old (base) file, read
 * @param newPath the rebuilt new file, written
 * @param patchPath the patch file, read
 * @param options signal, progress and output cap; a value that is not an
 *   object is ignored
 * @returns a promise that resolves with `undefined` once the new file is
 *   complete, or rejects with a {@link BindeltaError} (the texts of
 *   {@link patchSync}; a missing file rejects, it does not throw), an
 *   {@link AbortError}, or what `onProgress` threw.
 * @throws {BindeltaError} synchronously, code `"StringExpected"`, when an
 *   argument is not a string, and an {@link OptionError} for a wrong option;
 *   no work is started then.
 */
export declare function patch(oldPath: string, newPath: string, patchPath: string,
  options?: TaskOptions): Promise<void>;

/**
 * The promise-returning form of {@link verifyPatchSync}: the same work, on
 * one of the module's own threads. Writes nothing.
 *
 * @param oldPath the old (base) file, read
 * @param newPath the expected new file, read
 * @param patchPath the patch file, read
 * @param options signal, progress and output cap; a value that is not an
 *   object is ignored
 * @returns a promise of true when the patch turns the old file into exactly
 *   the new file and false when the result differs; it rejects with a
 *   {@link BindeltaError} when a file cannot be read or the patch cannot be
 *   applied, an {@link AbortError}, or what `onProgress` threw.
 * @throws {BindeltaError} synchronously, code `"StringExpected"`, when an
 *   argument is not a string, and an {@link OptionError} for a wrong option;
 *   no work is started then.
 */
export declare function verifyPatch(oldPath: string, newPath: string, patchPath: string,
  options?: TaskOptions): Promise<boolean>;

/** A queued {@link diff}. Never seen from JavaScript: there are no instances. */
export interface DiffTask {}
/** A queued {@link patch}. Never seen from JavaScript: there are no instances. */
export interface PatchTask {}
/** A queued {@link verifyPatch}. Never seen from JavaScript: there are no instances. */
export interface VerifyPatchTask {}

/**
 * The constructor of the task type behind {@link diff}. It cannot be used:
 * calling it, with or without `new`, throws an Error with the message
 * "Class contains no `constructor`, can not new it!" and no `code`.
 */
export declare const DiffTask: { readonly prototype: DiffTask; readonly name: 'DiffTask' };
/**
 * The constructor of the task type behind {@link patch}. It cannot be used:
 * calling it, with or without `new`, throws an Error with the message
 * "Class contains no `constructor`, can not new it!" and no `code`.
 */
export declare const PatchTask: { readonly prototype: PatchTask; readonly name: 'PatchTask' };
/**
 * The constructor of the task type behind {@link verifyPatch}. It cannot be
 * used: calling it, with or without `new`, throws an Error with the message
 * "Class contains no `constructor`, can not new it!" and no `code`.
 */
export declare const VerifyPatchTask: {
  readonly prototype: VerifyPatchTask;
  readonly name: 'VerifyPatchTask';
};

/**
 * The bytes a buffer call reads: a Buffer, any other TypedArray or a
 * DataView, as the bytes it covers (its offset and length in its
 * ArrayBuffer). A bare ArrayBuffer is not taken: wrap it in a Uint8Array.
 * The results are Node Buffers, declared as the Uint8Array they extend so
 * that the declarations need no Node types.
 */
export type BinaryInput = ArrayBufferView;

/**
 * The options of {@link diffBuffers} and {@link diffBuffersSync}: level,
 * checksum and format as for {@link diff}; signal and onProgress for the
 * promise form (the synchronous one runs no JavaScript until it returns and
 * so ignores them); `mode` plays no part.
 */
export type BufferDiffOptions = Omit<DiffOptions, 'mode'>;

/**
 * The options of {@link patchBuffers} and {@link patchBuffersSync}: as
 * {@link patch}'s, with `maxOutputSize` defaulting to the largest Buffer
 * the runtime allows (`buffer.constants.MAX_LENGTH`); signal and onProgress
 * for the promise form only; `mode` plays no part.
 */
export type BufferPatchOptions = Omit<TaskOptions, 'mode'>;

/**
 * {@link diffSync} on bytes in memory: the patch that turns `oldBuf` into
 * `newBuf`, byte for byte the file {@link diff} writes for the same contents
 * and options. The inputs are read in place, not copied.
 *
 * @returns a new Buffer holding the patch
 * @throws {TypeError} code `"ERR_INVALID_ARG_TYPE"` when an input is no
 *   ArrayBuffer view (`The "oldBuf" argument must be an instance of Buffer,
 *   TypedArray, or DataView. Received ...`), an {@link OptionError} for a
 *   wrong option, and a {@link BindeltaError} as {@link diffSync}'s (no path
 *   in its text).
 */
export declare function diffBuffersSync(oldBuf: BinaryInput, newBuf: BinaryInput,
  options?: BufferDiffOptions): Uint8Array;

/**
 * {@link patchSync} on bytes in memory: the new data that `patch` (either
 * format) makes from `oldBuf`.
 *
 * @returns a new Buffer holding the new data
 * @throws {TypeError} as {@link diffBuffersSync}'s, and a
 *   {@link BindeltaError} with the code, `kind` and `corrupt` that
 *   {@link patchSync} gives for the same patch, without the path: a damaged
 *   patch (`corrupt`), a wrong old file of a format-2 patch
 *   (`"wrong-old-file"`), new data beyond `maxOutputSize` (`"too-large"`).
 */
export declare function patchBuffersSync(oldBuf: BinaryInput, patch: BinaryInput,
  options?: BufferPatchOptions): Uint8Array;

/**
 * The promise-returning form of {@link diffBuffersSync}, on the module's own
 * threads like {@link diff}. The inputs are copied before the call returns,
 * so the task works on its own bytes: writing to the views, or detaching
 * their ArrayBuffer (a transfer), afterwards changes nothing in the result.
 *
 * @returns a promise of a new Buffer holding the patch; it rejects as
 *   {@link diff}'s does
 * @throws {TypeError} synchronously, as {@link diffBuffersSync}'s; no work
 *   is started then.
 */
export declare function diffBuffers(oldBuf: BinaryInput, newBuf: BinaryInput,
  options?: BufferDiffOptions): Promise<Uint8Array>;

/**
 * The promise-returning form of {@link patchBuffersSync}; the inputs are
 * copied as for {@link diffBuffers}.
 *
 * @returns a promise of a new Buffer holding the new data; it rejects as
 *   {@link patch}'s does (the errors of {@link patchBuffersSync})
 * @throws {TypeError} synchronously, as {@link diffBuffersSync}'s; no work
 *   is started then.
 */
export declare function patchBuffers(oldBuf: BinaryInput, patch: BinaryInput,
  options?: BufferPatchOptions): Promise<Uint8Array>;

/**
 * The options of {@link createPatchStream}: those of {@link patch}, checked
 * the same way.
 */
export type PatchStreamOptions = TaskOptions;

/**
 * Applies a patch as it arrives: returns a Writable that takes the patch's
 * bytes (of either format, in chunks of any size) and rebuilds `newPath`
 * from `oldPath` with them, as {@link patch} does with a patch file.
 *
 * ```js
 * await pipeline(response, createPatchStream('app-1.0.bin', 'app-1.1.bin'));
 * ```
 *
 * The new file is staged and moved into place when the stream ends with a
 * complete patch; `'finish'` (and a pipeline's resolution) comes only once
 * it is in place. Any failure (the texts, `kind` and `code` {@link patch}
 * gives, without a path for what is wrong with the patch), an abort of
 * `signal` (an {@link AbortError}), `destroy()`, or an end before the patch
 * is complete, is the stream's `'error'` (none for a plain `destroy()`),
 * emitted once the work has stopped: the target is then as it was and no
 * staged file is left. Writes wait while the work cannot take more (it
 * reads slowly, or waits for one of the module's threads), so memory stays
 * flat. The work holds the event loop open until the stream ends or is
 * destroyed.
 *
 * @param oldPath the old (base) file, read
 * @param newPath the rebuilt new file, written
 * @param options as {@link patch}'s; a value that is not an object is
 *   ignored
 * @throws {BindeltaError} synchronously, code `"StringExpected"`, when a
 *   path is not a string, and an {@link OptionError} for a wrong option; no
 *   work is started then.
 */
export declare function createPatchStream(oldPath: string, newPath: string,
  options?: PatchStreamOptions): Writable;
