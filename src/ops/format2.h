// The second patch format as the operations write and read it
// (common/patch_format2.h has the layout, docs/patch-format-2.md the bytes).
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "diff/stream_split.h"

namespace bindelta {

// The format-2 file of what `splitter` (finished) took from the search of
// `old_data`: for the diff bytes, the coding whose frames come out smaller.
// `level` is the zstd level of every stream.
IoResult<std::vector<std::uint8_t>> make_format2_patch(ByteSpan old_data, StreamSplitter& splitter, int level,
                                                       Control* control = nullptr);

// "the old file is not the one the patch was made from (its size or
// SHA-256 differs)".
IoError wrong_old_file();

// Applies the format-2 patch file `file` (all its bytes) to `old_data`: into
// `output` when it is given, else compared with `expected` into `matches`.
// Nothing reaches `output` unless the whole patch decodes, the old data is
// the one the patch names, and the rebuilt data has the size and digest the
// header gives; a patch that fails any check gives "invalid data" (or the
// applier's text), a wrong old file wrong_old_file(), a new size beyond
// `max_output` output_too_large.
IoResult<> apply_format2(ByteSpan old_data, ByteSpan file, ByteBuffer* output, ByteSpan expected, bool* matches,
                         std::uint64_t max_output, Control* control);

}  // namespace bindelta
