// The bounded search: a diff for an old file whose full index does not fit
// in the memory it may have.
//
// The old file is cut into blocks of a fixed size; a table holds one hash
// of each block (16 bytes a block). The new file is walked once: at each
// position not yet covered the rolling hash of the next block's worth of new
// bytes is looked up, a candidate is checked byte by byte, and a match is
// extended backward and forward, tolerating small differences the way the
// full search does (a byte that agrees counts +1, one that differs -1, and
// the extension ends where that score peaks). Where a match ends, the next
// bytes are tried under the same old offset before any hash. The entries
// written are ordinary entries of the patch stream.
//
// The new file is searched in segments of a fixed size (kBlockSearchSegment),
// each walked on its own from its first byte, on up to four threads at once
// that share the table read only; the search's own thread writes the
// segments' streams in their order, joining each segment's last entry to
// the next one's first old position. A match that runs across a seam is
// found again within a block of it, grown back to it and costs one entry
// more. The segments are fixed by size, so the stream is the same however
// many threads ran.
//
// Neither file is held whole: each thread reads the old file through a
// cache of 1 MiB and its segment of the new one at once, both by positioned
// reads, so that memory is the table plus fixed buffers
// (block_search_bytes), whatever the sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"

namespace bindelta {

// An input read by position. The search calls it from a few threads at
// once.
class PositionedInput {
 public:
  virtual ~PositionedInput() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly dst.size() bytes at `offset` (within size()), or fails.
  virtual IoResult<> read_at(std::uint64_t offset, MutableByteSpan dst) = 0;
};

// An input that is all in memory already.
class MemoryInput final : public PositionedInput {
 public:
  explicit MemoryInput(ByteSpan data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  IoResult<> read_at(std::uint64_t offset, MutableByteSpan dst) override;

 private:
  ByteSpan data_;
};

// The block sizes the search takes: powers of two in this range.
inline constexpr std::uint64_t kMinSearchBlock = 16;
inline constexpr std::uint64_t kMaxSearchBlock = std::uint64_t{1} << 16;

// The new file is searched in segments of this many bytes, each on its own
// and on up to kMaxBlockSearchThreads threads at once; the patch depends on
// the segments, never on the threads.
inline constexpr std::uint64_t kBlockSearchSegment = std::uint64_t{256} << 10;
inline constexpr unsigned kMaxBlockSearchThreads = 4;

// The fixed buffers of one search, for kMaxBlockSearchThreads threads
// whatever the number that runs (so that the block size, and the patch, do
// not depend on it): the read buffers of the hashing, then for each thread
// a cache of the old file and a segment's bytes, and the streams of two
// rounds of segments.
inline constexpr std::uint64_t kBlockSearchBuffers = std::uint64_t{17} << 20;

// The bytes one search holds for an old file of `old_size` bytes cut into
// blocks of `block` bytes: 16 a block and the fixed buffers. UINT64_MAX when
// the blocks are too many to number (more than 2^32 - 2).
std::uint64_t block_search_bytes(std::uint64_t old_size, std::uint64_t block);

// The smallest block size whose search fits in `budget` bytes, or nothing.
std::optional<std::uint64_t> block_size_for(std::uint64_t old_size, std::uint64_t budget);

inline constexpr unsigned kBlockHashPhase = 0;
inline constexpr unsigned kBlockMatchPhase = 1;

// Writes into `sink` a patch stream that rebuilds the new input from the old
// one, using blocks of `block` bytes (a power of two from kMinSearchBlock to
// kMaxSearchBlock). Fails with the first error of a read or of the sink, an
// OutOfMemory error when the table or a buffer cannot be had, or aborted()
// once `control` is stopped.
//
// `control`, when given, goes through phase kBlockHashPhase (old bytes
// hashed, total the old size) and kBlockMatchPhase (new bytes walked, total
// the new size), each ending complete, and hears a poll (from the search's
// own thread only) after every 32 blocks put in the table and every segment
// of the new file written.
//
// `threads` is the most threads that search (at most
// kMaxBlockSearchThreads; 0 for as many as this thread may run on, up to
// that); the stream is the same whatever it is.
IoResult<> block_search_diff(PositionedInput& old_input, PositionedInput& new_input, std::uint64_t block,
                             ByteSink& sink, Control* control = nullptr, unsigned threads = 0);

}  // namespace bindelta
