// Patch application: old data + a patch stream -> new data.
//
// The stream is read entry by entry from a `ByteSource` (the zstd decoder in
// practice) and appended to `output`, which the caller owns. Every range a
// stream names is checked before it is touched, so a corrupt stream fails with
// an error and never reads outside the old data or the output. Nothing is
// reserved from the lengths a header claims: memory grows only with the bytes
// the stream really delivers.
#pragma once

#include <cstdint>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "common/positioned_source.h"

namespace bindelta {

// On success `output` holds what it held before followed by the new data. On
// failure it holds what had been appended so far: "unexpected end of file"
// (a stream cut short, or a diff run past the old data), "invalid data" (a
// length sum that overflows, a seek below 0), "out of memory", or the source's
// own error.
//
// `max_output` caps the new data: a stream whose next entry would take it
// past that many bytes fails at once, before the entry's bytes are read,
// with output_too_large (or "invalid data" when a length of that entry has
// its sign bit set); the buffer never grows beyond the cap.
//
// `control`, when given, hears the count of new bytes rebuilt (as its
// current phase's done) and is polled every kApplyPollBytes of them and at
// every entry, the stream being asked for at most that many bytes at a
// time; once stopped, the call fails with `aborted()`.
inline constexpr std::uint64_t kApplyPollBytes = std::uint64_t{1} << 18;
IoResult<> apply_patch(ByteSpan old_data, ByteSource& stream, ByteBuffer& output,
                       std::uint64_t max_output = UINT64_MAX, Control* control = nullptr);

// As apply_patch, with the old data read where the entries point and the
// new data handed to `sink` as it is made, in pieces of at most
// kOutputPiece bytes (a fixed buffer, whatever the sizes): the count of new
// bytes. On failure the sink has had some of the new data, never more than
// `max_output` bytes.
inline constexpr std::size_t kOutputPiece = std::size_t{1} << 20;
IoResult<std::uint64_t> apply_patch(PositionedSource& old_data, ByteSource& stream, ByteSink& sink,
                                    std::uint64_t max_output = UINT64_MAX, Control* control = nullptr);

// Applies the stream as apply_patch does, failing the same way, but compares
// the result with `expected` as it goes instead of keeping it: true when the
// rebuilt data is exactly `expected`. Needs only a small buffer of its own.
IoResult<bool> patch_matches(ByteSpan old_data, ByteSource& stream, ByteSpan expected,
                             std::uint64_t max_output = UINT64_MAX, Control* control = nullptr);

// "the patch gives more than the maximum output size of N bytes".
IoError output_too_large(std::uint64_t max_output);

}  // namespace bindelta
