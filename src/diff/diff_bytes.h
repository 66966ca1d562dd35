// The difference search: writes the patch stream that rebuilds the new data
// from the old.
//
// The old data is suffix-sorted once; then, walking the new data, each
// position is looked up for an old position sharing a long prefix with it.
// Regions that mostly agree under one old offset become diff runs (bytewise
// differences, zero where old and new agree), the rest becomes extra runs
// copied literally, and each entry ends with the jump to the next region of
// the old data. The output depends on the two inputs only.
//
// Nothing here touches files: the inputs are byte spans the caller keeps
// alive for the call, and the output goes to a sink the caller owns and
// flushes or finishes itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "diff/diff_threads.h"
#include "diff/scan_progress.h"
#include "diff/suffix_array.h"

namespace bindelta {

// The longest piece of a diff run handed to the sink in one write: the diff
// run is built in a buffer of this size, however long the run.
inline constexpr std::size_t kDiffRunWrite = std::size_t{1} << 20;

// Writes the patch stream from `old_data` to `new_data` into `sink`, entry
// by entry: the 24-byte control block, the diff run and the extra run, one
// write each (either run possibly empty), except that a diff run longer than
// kDiffRunWrite bytes is written in pieces of that size. New data of length
// 0 gives no write at all.
//
// Fails with the sink's error, unchanged and at once, when a write fails;
// the sink keeps what it accepted before. Fails with an OutOfMemory error
// when the suffix array of the old data (4 or 8 bytes a position, see
// suffix_array.h) and its work space, or the diff buffer, cannot be
// allocated.
//
// Up to kMaxDiffThreads threads, the caller's included, work on one call:
// a work team made here builds the suffix array (kMaxIndexThreads at most),
// and one of up to kMaxDiffThreads searches.
//
// `progress`, when given, is told how far the search has got, so that a
// caller can let go of new data it no longer needs, and which new data is
// read next, so that a caller can bring it in first.
//
// `index`, when given, is the storage for the suffix array, made by
// reserve_suffix_array for old_data.size() bytes, so that a caller can learn
// that the memory is there before it reads the old data.
//
// `control`, when given, goes through phase kIndexPhase (old bytes indexed)
// and kSearchPhase (new bytes scanned), each ending complete; once it is
// stopped the call fails with `aborted()` within a block of the index build
// or a few thousand positions of the search, its helper threads idle. A
// caller that has begun kIndexPhase itself (to read the old data in it, up
// to index_read_progress) keeps it: the index moves on from where the
// phase stands. The suffix array takes the phase up to the last
// 1/kIndexTailDivisor of its total, the run and period indexes and the probe
// tree the rest.
inline constexpr unsigned kIndexPhase = 0;
inline constexpr unsigned kSearchPhase = 1;
inline constexpr std::uint64_t kIndexReadDivisor = 32;
inline constexpr std::uint64_t kIndexTailDivisor = 32;
// Where reading `old_size` bytes of old data takes the index phase.
constexpr std::uint64_t index_read_progress(std::uint64_t old_size) { return old_size / kIndexReadDivisor; }
IoResult<> diff_bytes(ByteSpan old_data, ByteSpan new_data, ByteSink& sink, ScanProgress* progress = nullptr,
                      SuffixArray* index = nullptr, Control* control = nullptr);

// Storage for the suffix array of `old_size` bytes of old data, or
// index_out_of_memory.
IoResult<SuffixArray> reserve_suffix_array(std::size_t old_size);

// "not enough memory to index the old file (N bytes needed)".
IoError index_out_of_memory(std::size_t old_size);

}  // namespace bindelta
