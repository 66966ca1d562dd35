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

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/error.h"

namespace bindelta {

// The longest piece of a diff run handed to the sink in one write: the diff
// run is built in a buffer of this size, however long the run.
inline constexpr std::size_t kDiffRunWrite = std::size_t{1} << 20;

// Hears how far the reading of the new data has got.
class ScanProgress {
 public:
  virtual ~ScanProgress() = default;
  // The diff has read past `pos` and will not need the new data before it
  // soon, though it may read some of it again. Called now and then.
  virtual void passed(std::size_t pos) = 0;
};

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
// `progress`, when given, is told how far the search has got, so that a
// caller can let go of new data it no longer needs.
IoResult<> diff_bytes(ByteSpan old_data, ByteSpan new_data, ByteSink& sink, ScanProgress* progress = nullptr);

struct Match {
  std::int64_t pos = 0;
  std::int64_t len = 0;

  friend bool operator==(const Match&, const Match&) = default;
};

// A binary search of `suffix_array` (of `old_data`) for `query`. Equality
// over the compared bytes moves the window towards smaller suffixes, so this
// is a long match, not always the longest; of the two candidates left at the
// end, a tie in length goes to the later one. Both widths of array give the
// same result.
Match find_match(std::span<const std::int64_t> suffix_array, ByteSpan old_data, ByteSpan query);
Match find_match(std::span<const std::int32_t> suffix_array, ByteSpan old_data, ByteSpan query);

// The number of equal leading bytes of `a` and `b`.
std::int64_t common_prefix_len(ByteSpan a, ByteSpan b);

}  // namespace bindelta
