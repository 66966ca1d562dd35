// Must not compile: each line marked "@error TSnnnn" is a mistake a user could
// make, and tsc has to report that error on that very line. Never run.

import {
  diffSync,
  diff,
  patch,
  getPatchInfoSync,
  getCompressionRatioSync,
  verifyPatch,
  createPatchStream,
  DiffTask,
  PatchTask,
  type BindeltaError,
  type PatchInfo,
} from 'bindelta';

diffSync('old.bin', 'new.bin'); // @error TS2554
diffSync('old.bin', 'new.bin', 42); // @error TS2345
diffSync('old.bin', 'new.bin', 'patch', 'extra'); // @error TS2554
getPatchInfoSync(['patch']); // @error TS2769
const size: string = getPatchInfoSync('p').size; // @error TS2322
getPatchInfoSync('p', { header: 1 }); // @error TS2769
const digestOfNoHeader: string = getPatchInfoSync('p').header; // @error TS2339
const fake: PatchInfo = { size: 1, compressed: false }; // @error TS2322
getCompressionRatioSync('a', 'b', 'c').compressionRatio; // @error TS2339
const answer: Promise<string> = verifyPatch('a', 'b', 'c'); // @error TS2322
diff('a', 'b', 'c').then((value: number) => value); // @error TS2345
diff('a', 'b', 'c', { level: '9' }); // @error TS2322
diff('a', 'b', 'c', { format: 3 }); // @error TS2322
patch('a', 'b', 'c', { memoryLimit: '1G' }); // @error TS2322
diff('a', 'b', 'c', { signal: new AbortController() }); // @error TS2740
patch('a', 'b', 'c', { level: 19 }); // @error TS2353
verifyPatch('a', 'b', 'c', { onProgress: (p: { phase: number }) => p }); // @error TS2322
createPatchStream('a', 'b', 'c'); // @error TS2559
createPatchStream('a', 'b', { level: 3 }); // @error TS2353
const stream: Promise<void> = createPatchStream('a', 'b'); // @error TS2739
new DiffTask(); // @error TS2351
PatchTask(); // @error TS2349
const code: BindeltaError['code'] = 'NotFound'; // @error TS2322

void size;
void fake;
void answer;
void code;
void stream;
