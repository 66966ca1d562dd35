/*
 * Chooses the entry width for a suffix array, gets its storage and hands the sorting to
 * induced_suffix_sort. Building is allocation followed by filling, and the variant carries the
 * chosen width from one step to the other.
 */
#include "diff/suffix_array.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/control.h"

namespace bindelta {

template <class Index>
IndexArray<Index> IndexArray<Index>::allocate(std::size_t size) {
  IndexArray array;
  if (size == 0 || size > std::numeric_limits<std::size_t>::max() / sizeof(Index)) return array;
  array.block_ = LargeBlock::allocate(size * sizeof(Index));
  // The size is set once the block exists, so a failed array reads as zero entries.
  if (array.block_) array.size_ = size;
  return array;
}

template class IndexArray<std::int32_t>;
template class IndexArray<std::int64_t>;

std::size_t suffix_array_bytes(std::size_t old_size) {
  const std::size_t width = old_size < kNarrowIndexLimit ? sizeof(std::int32_t) : sizeof(std::int64_t);
  // Refuses sizes whose byte count would overflow: with 64-bit sizes and entries the limit is 2^61
  // - 1, and 2^61 - 2 still gives 2^64 - 8.
  if (old_size >= std::numeric_limits<std::size_t>::max() / width) return 0;
  return (old_size + 1) * width;
}

IoResult<SuffixArray> allocate_suffix_array(std::size_t n) {
  if (n < kNarrowIndexLimit) {
    auto array = IndexArray<std::int32_t>::allocate(n + 1);
    if (!array) return IoError(IoErrorKind::OutOfMemory);
    return SuffixArray(std::move(array));
  }
  if (n >= std::numeric_limits<std::size_t>::max() / sizeof(std::int64_t)) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  auto array = IndexArray<std::int64_t>::allocate(n + 1);
  if (!array) return IoError(IoErrorKind::OutOfMemory);
  return SuffixArray(std::move(array));
}

IoResult<> fill_suffix_array(ByteSpan old_data, SuffixArray& array, WorkTeam* team, Control* control,
                             ProgressStretch stretch) {
  const bool sorted =
      std::visit([&](auto& a) { return induced_suffix_sort(old_data, a.span(), team, control, stretch); }, array);
  // Asked first, because the sort returns false both for a stop and for a lack of work space.
  if (stopped(control)) return aborted();
  if (!sorted) return IoError(IoErrorKind::OutOfMemory);
  return ok();
}

IoResult<SuffixArray> build_suffix_array(ByteSpan old_data, WorkTeam* team, Control* control) {
  BD_ASSIGN(SuffixArray array, allocate_suffix_array(old_data.size()));
  BD_TRY(fill_suffix_array(old_data, array, team, control));
  return array;
}

}  // namespace bindelta
