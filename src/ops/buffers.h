// The diff and the patch over bytes in memory: the same engines as the file
// operations, the same patch bytes, the result in a fresh buffer.
#pragma once

#include <cstdint>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/error.h"
#include "ops/options.h"

namespace bindelta {

// The patch that turns `old_data` into `new_data`: byte for byte what
// diff_files writes for the same contents and options (`mode` and `base`
// play no part). The inputs are read in place and must stay alive and
// unchanged for the call. `options.control`, when given, goes through the
// diff's phases (the last one, kDiffWrite, is the patch's hand-over).
IoResult<ByteBuffer> diff_buffers(ByteSpan old_data, ByteSpan new_data, const DiffOptions& options = {});

// The new data that `patch` (either format) makes from `old_data`, failing
// as patch_files does for the patch's content (marked corrupt), a wrong old
// file, or new data beyond `options.max_output_size`. `mode` and `base`
// play no part.
IoResult<ByteBuffer> patch_buffers(ByteSpan old_data, ByteSpan patch, const PatchOptions& options = {});

}  // namespace bindelta
