// The second patch format as the operations write and read it
// (common/patch_format2.h has the layout, docs/patch-format-2.md the bytes).
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "common/positioned_source.h"
#include "common/patch_format2.h"
#include "diff/stream_split.h"
#include "ops/new_data.h"

namespace bindelta {

// The format-2 file of what `splitter` (finished, its extra bytes gathered)
// took from the search of `old_data`, written to `out`: for the diff bytes,
// the coding whose frames come out smaller. `level` is the zstd level of
// every stream. The frames are held until the file is written, the streams
// that are stored are written from the splitter's own bytes.
IoResult<> write_format2_patch(ByteSpan old_data, StreamSplitter& splitter, int level, ByteSink& out,
                               Control* control = nullptr);
// The same file in memory.
IoResult<std::vector<std::uint8_t>> make_format2_patch(ByteSpan old_data, StreamSplitter& splitter, int level,
                                                       Control* control = nullptr);

// "the old file is not the one the patch was made from (its size or
// SHA-256 differs)".
IoError wrong_old_file();

// Applies the format-2 patch `file`, whose header (read by
// read_format2_header, or by read_format2_header_unchecked with the file's
// check taken beside) is `header`, to `old_data`, handing the new data to
// `sink` as it is made (`compare`: the sink, when it is a verification's).
// The streams are read from their places in the file, so that memory stays
// small whatever the sizes (but for the old data of an extra bytes' frame
// made with it as prefix, which the format bounds). Old data that is not in
// memory is read through a cache of its own, kOldWindow less what the
// streams' readers and decoders hold (Format2Streams::memory), at least
// 4 MiB. The old data is hashed beside it. A new size beyond `max_output` gives output_too_large, an old
// data of another size or hash wrong_old_file() (before any other failure
// of the application), and new data other than the header names, or any
// stream that does not decode or agree, "invalid data" (or the applier's
// text). The sink may have had some new data when the call fails: it is
// for the caller to keep it from its target until the call succeeds.
IoResult<> apply_format2(PositionedSource& old_data, PositionedSource& file, const Format2Header& header,
                         ByteSink& sink, const CompareSink* compare, std::uint64_t max_output, Control* control);

// The same over a patch file and old data in memory: into `output` when it
// is given (nothing reaches it unless the whole patch checks out), else
// compared with `expected` into `matches`.
IoResult<> apply_format2(ByteSpan old_data, ByteSpan file, ByteBuffer* output, ByteSpan expected, bool* matches,
                         std::uint64_t max_output, Control* control);

}  // namespace bindelta
