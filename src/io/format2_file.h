// The zstd side of a format-2 patch file (common/patch_format2.h): each
// stream compressed into a frame of its own, the header frame in front, and
// the way back from a file in memory to the decoded streams.
//
// A writer compresses each stream with compress_stream (or in frames with
// compress_frame), fills in the header's sizes and digests, and hands header
// and frames to write_format2_file (or assemble_format2_file, for a file in
// memory), which adds the check. A reader takes the whole patch
// file into memory (patches are small beside the files they join) and
// decode_format2_file checks it end to end before it decodes a byte.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "common/patch_format2.h"

namespace bindelta {

// The zstd level the streams get when the caller names none.
inline constexpr int kFormat2DefaultLevel = 22;

// Tuning of one stream's compression, beyond the level; the defaults are
// the format's choice for that stream (see the .cpp).
struct StreamCompression {
  int level = kFormat2DefaultLevel;
  bool long_distance = false;
  int window_log = 0;  // 0: as the level and the stream's length give it
  // The frame's checksum: only to make a frame differ in length from the
  // stream (a frame as long as its stream would read as stored).
  bool checksum = false;
  // Bytes that hardly compress (the caller's estimate): small match tables,
  // which find there what large ones do, in a fraction of the time and the
  // memory.
  bool incompressible = false;
  // Data the frame may copy from as if it came just before the stream (the
  // reader must give the same); the caller keeps it alive for the call.
  ByteSpan prefix;
};
// The largest old data plus extra bytes for which the extra bytes' frame is
// tried with the old data as prefix: the frame's window must cover both,
// and a reader's window buffer is that large.
inline constexpr std::uint64_t kPrefixWindowLimit = std::uint64_t{1} << 25;
// The highest level the frame with a prefix is made at.
inline constexpr int kPrefixLevel = 12;
StreamCompression prefix_compression(int level, ByteSpan old_data, std::uint64_t size);
StreamCompression stream_compression(Format2Stream stream, int level, std::uint64_t size);

// The bytes of `data` in the file: one zstd frame without content size,
// checksum or dictionary id (the header has the sizes, the check covers the
// bytes), or `data` itself when the frame would not be shorter; nothing for
// an empty stream. `control` is polled between pieces, or only asked
// whether it was stopped when `listen` is false (on a thread other than the
// one that tells its listener).
IoResult<std::vector<std::uint8_t>> compress_stream(ByteSpan data, const StreamCompression& options,
                                                    Control* control = nullptr, bool listen = true);
// Always the frame, even where it is longer.
IoResult<std::vector<std::uint8_t>> compress_frame(ByteSpan data, const StreamCompression& options,
                                                   Control* control = nullptr, bool listen = true);

// The whole file: the header frame (with `header`'s frame sizes taken from
// `frames` and its check computed), then the frames, each released once it
// is in place. OutOfMemory when it cannot be held.
IoResult<std::vector<std::uint8_t>> assemble_format2_file(Format2Header header,
                                                          std::array<std::vector<std::uint8_t>, kFormat2Streams> frames);
// The same written to `out`, each stream's bytes given as the pieces they
// are in (the caller's, read twice: for the check, then to write them), so
// that nothing of the body is copied; an error of `out` passes through.
using Format2Pieces = std::array<std::vector<ByteSpan>, kFormat2Streams>;
IoResult<> write_format2_file(Format2Header header, const Format2Pieces& pieces, ByteSink& out);

struct Format2Patch {
  Format2Header header;
  std::array<ByteBuffer, kFormat2Streams> streams;
  std::array<ByteSpan, kFormat2Streams> spans() const {
    std::array<ByteSpan, kFormat2Streams> out;
    for (std::size_t s = 0; s < kFormat2Streams; ++s) out[s] = streams[s].bytes();
    return out;
  }
};

// The header and decoded streams of the format-2 file `file` (all its
// bytes). Fails with "invalid data" when the header is malformed, the check
// does not match, a frame does not decode to exactly the length the header
// gives it, the first stream lacks its guard, or a stream claims more than a
// patch of its new size can hold; with "unexpected end of file" when the
// file is shorter than its header says; with "out of memory". `old_data` is
// the prefix of an extra bytes' frame that was made with one; nothing else
// of it is read.
IoResult<Format2Patch> decode_format2_file(ByteSpan file, ByteSpan old_data);
// The two halves of decode_format2_file: the header, once the file's
// length and check agree with it, and then the streams. The file must be
// the one the header came from.
IoResult<Format2Header> read_format2_header(ByteSpan file);
IoResult<Format2Patch> decode_format2_streams(ByteSpan file, const Format2Header& header, ByteSpan old_data);

// The checks of a header that look at no byte of the file: an old-data
// prefix only for extra bytes that have a frame, and no stream longer than
// a patch of its new size can hold. Both readers of the header make them
// last, once the check over the file has agreed.
bool format2_header_consistent(const Format2Header& header);

}  // namespace bindelta
