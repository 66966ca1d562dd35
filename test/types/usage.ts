// Compiled with tsc --strict --noEmit: how a TypeScript user calls the module.
// Never run.

import {
  diffSync,
  patchSync,
  verifyPatchSync,
  getPatchInfoSync,
  getFileSizeSync,
  checkFileAccessSync,
  getCompressionRatioSync,
  diff,
  patch,
  verifyPatch,
  DiffTask,
  PatchTask,
  VerifyPatchTask,
  diffBuffersSync,
  patchBuffersSync,
  diffBuffers,
  patchBuffers,
  createPatchStream,
  type PatchStreamOptions,
  type BinaryInput,
  type BufferDiffOptions,
  type BufferPatchOptions,
  type BindeltaError,
  type BindeltaErrorCode,
  type BindeltaErrorKind,
  type CompressionRatio,
  type PatchInfo,
  type Progress,
  type TaskOptions,
  type DiffOptions,
  type AbortError,
} from 'bindelta';
import bindelta = require('bindelta');

// Exact type equality, so that a declaration drifting to `any` or to a wider
// type fails here rather than passing silently.
type Equal<A, B> =
  (<T>() => T extends A ? 1 : 2) extends (<T>() => T extends B ? 1 : 2) ? true : false;
function expectType<T extends true>(): void {}

type ThreePaths = [oldPath: string, newPath: string, patchPath: string];

expectType<Equal<typeof diffSync, (...args: ThreePaths) => void>>();
expectType<Equal<typeof patchSync, (...args: ThreePaths) => void>>();
expectType<Equal<typeof verifyPatchSync, (...args: ThreePaths) => boolean>>();
// getPatchInfoSync has overloads; its plain call is checked below.
expectType<Equal<typeof getFileSizeSync, (filePath: string) => number>>();
expectType<Equal<typeof checkFileAccessSync, (filePath: string) => void>>();
expectType<Equal<typeof getCompressionRatioSync, (...args: ThreePaths) => CompressionRatio>>();
expectType<Equal<typeof diff, (...args: [...ThreePaths, options?: DiffOptions]) => Promise<void>>>();
expectType<Equal<typeof patch, (...args: [...ThreePaths, options?: TaskOptions]) => Promise<void>>>();
expectType<Equal<typeof verifyPatch, (...args: [...ThreePaths, options?: TaskOptions]) => Promise<boolean>>>();
expectType<Equal<Progress['phase'], 'index' | 'search' | 'blocks' | 'match' | 'write' | 'apply'>>();
expectType<Equal<AbortError['code'], 'ABORT_ERR'>>();
expectType<Equal<PatchInfo, { size: number; compressed: true }>>();
expectType<Equal<CompressionRatio,
  { oldSize: number; newSize: number; patchSize: number; ratio: number }>>();
expectType<Equal<BindeltaError['code'], BindeltaErrorCode>>();
expectType<Equal<BindeltaError['message'], string>>();
expectType<Equal<BindeltaError['kind'], BindeltaErrorKind | undefined>>();
// The CommonJS form is the same object.
expectType<Equal<typeof bindelta.diff, typeof diff>>();

async function roundTrip(oldPath: string, newPath: string, patchPath: string): Promise<number> {
  checkFileAccessSync(oldPath);
  diffSync(oldPath, newPath, patchPath);
  await diff(oldPath, newPath, patchPath);
  patchSync(oldPath, newPath, patchPath);
  await patch(oldPath, newPath, patchPath);
  const same: boolean = verifyPatchSync(oldPath, newPath, patchPath) && (await verifyPatch(oldPath, newPath, patchPath));
  const info = getPatchInfoSync(patchPath);
  expectType<Equal<typeof info, PatchInfo>>();
  const compressed: true = info.compressed;
  const { header } = getPatchInfoSync(patchPath, { header: true });
  const named: string = header === null ? '' : 'damaged' in header ? String(header.format) : header.oldDigest + header.digest;
  const { oldSize, newSize, patchSize, ratio } = getCompressionRatioSync(oldPath, newPath, patchPath);
  return same && compressed && named !== 'x' ? info.size + oldSize + newSize + patchSize + ratio + getFileSizeSync(newPath) : -1;
}

function describe(e: unknown): string {
  const err = e as BindeltaError;
  switch (err.code) {
    case 'GenericFailure':
      return `operation failed: ${err.message}`;
    case 'StringExpected':
      return 'a path was not a string';
    case 'Cancelled':
      return err.name; // "AbortError"
    default:
      return `${err.code}: ${err.message}`;
  }
}

bindelta.diff('a', 'b', 'c').catch((e: unknown) => describe(e));
void roundTrip('old.bin', 'new.bin', 'old-new.patch');

// The task classes exist as values with a prototype and a name, nothing more.
const taskNames: string[] = [DiffTask.name, PatchTask.name, VerifyPatchTask.name];
void taskNames;

// Long tasks: stopped after a while, watched, tuned.
async function longTasks(): Promise<void> {
  const phases: string[] = [];
  await diff('old.bin', 'new.bin', 'update.patch', {
    signal: AbortSignal.timeout(60_000),
    onProgress: ({ phase, done, total }) => { phases.push(`${phase} ${done}/${total}`); },
    level: 19,
    checksum: true,
    header: true,
  });
  await diff('old.bin', 'new.bin', 'small.patch', { format: 2, memoryLimit: 1 << 30 });
  const controller = new AbortController();
  await patch('old.bin', 'rebuilt.bin', 'update.patch', { signal: controller.signal, maxOutputSize: 1 << 30, memoryLimit: 1 << 30 });
  const same: boolean = await verifyPatch('old.bin', 'new.bin', 'update.patch', { onProgress: (p: Progress) => void p });
  try {
    await diff('old.bin', 'new.bin', 'update.patch', { signal: AbortSignal.abort() });
  } catch (e) {
    const err = e as AbortError;
    void err.cause;
  }
  void same;
}
void longTasks;

// Buffers in and out: any ArrayBuffer view in, a Buffer (a Uint8Array) out.
expectType<Equal<typeof diffBuffersSync,
  (oldBuf: BinaryInput, newBuf: BinaryInput, options?: BufferDiffOptions) => Uint8Array>>();
expectType<Equal<typeof patchBuffers,
  (oldBuf: BinaryInput, patch: BinaryInput, options?: BufferPatchOptions) => Promise<Uint8Array>>>();
async function inMemory(oldBytes: Uint8Array, newBytes: DataView): Promise<number> {
  const made: Uint8Array = diffBuffersSync(oldBytes, newBytes, { level: 19, format: 2 });
  const again: Uint8Array = await diffBuffers(oldBytes, newBytes, { signal: AbortSignal.timeout(1000) });
  const rebuilt = patchBuffersSync(new Float64Array(8), made, { maxOutputSize: 1 << 20 });
  const later = await patchBuffers(oldBytes, again, { onProgress: (p: Progress) => void p.done });
  return rebuilt.length + later.length;
}
void inMemory;

// A patch as it arrives: a Writable that stream.pipeline takes.
async function fromNetwork(source: NodeJS.ReadableStream, options: PatchStreamOptions): Promise<void> {
  const { pipeline } = await import('node:stream/promises');
  const sink: import('node:stream').Writable = createPatchStream('old.bin', 'new.bin', options);
  await pipeline(source, sink);
  await pipeline(source, createPatchStream('old.bin', 'new.bin', { maxOutputSize: 1 << 20, mode: 0o644 }));
}
void fromNetwork;
