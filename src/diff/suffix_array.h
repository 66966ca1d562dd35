// The suffix array the difference search runs on, built by induced sorting.
//
// The array is the same one `suffix_sort` computes (n + 1 entries, the empty
// suffix first; the order is fully determined by the data), but it is built
// in linear time and in far less memory: entries are 32-bit when the old data
// is under 2^31 bytes and 64-bit otherwise, and apart from the array itself
// the construction needs only a bit per position, for some inputs a table
// for the names of the reduced problem, and with helper threads buffers for
// a few blocks of entries. None of that work space outlives the
// construction.
//
// Induced sorting in short: classify every suffix as S (smaller than the
// suffix after it) or L (greater); sort the "LMS" substrings (from an S
// suffix whose predecessor is L to the next one) by two scans that induce
// each suffix's place from its successor's; name them, and when names repeat,
// sort the string of names the same way, recursively; then place the LMS
// suffixes in their final order and induce all the others from them.
// The steps are laid out in diff/suffix_sort/suffix_sort.cpp and the
// fragments it lists.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "common/memory.h"
#include "common/work_team.h"

namespace bindelta {

// An owned array of `size` entries, not initialised, in memory that huge
// pages may back.
template <class Index>
class IndexArray {
 public:
  IndexArray() = default;
  // Empty (null data) when the memory cannot be had.
  static IndexArray allocate(std::size_t size);

  Index* data() { return static_cast<Index*>(block_.data()); }
  const Index* data() const { return static_cast<const Index*>(block_.data()); }
  std::size_t size() const { return size_; }
  std::span<Index> span() { return {data(), size_}; }
  std::span<const Index> span() const { return {data(), size_}; }
  explicit operator bool() const { return static_cast<bool>(block_); }

 private:
  LargeBlock block_;
  std::size_t size_ = 0;
};

// Below this many bytes of old data the array has 32-bit entries.
inline constexpr std::uint64_t kNarrowIndexLimit = std::uint64_t{1} << 31;

// The suffix array of some old data: n + 1 entries of one of the two widths.
using SuffixArray = std::variant<IndexArray<std::int32_t>, IndexArray<std::int64_t>>;

// The number of bytes the suffix array of `old_size` bytes of old data
// takes, or 0 when that does not even fit in a size_t.
std::size_t suffix_array_bytes(std::size_t old_size);

// Old data shorter than this is sorted by one thread even when a team is
// given.
inline constexpr std::size_t kIndexTeamMinimum = std::size_t{1} << 17;

// Builds the suffix array of `old_data`, with the help of `team` (when given)
// when the data is long enough for it to pay off. Fails with OutOfMemory, or
// with `aborted()` once `control` (when given) is stopped: the steps poll it
// every block of entries, move its progress from 0 towards the old data's
// length as they go (every level, and a few million entries at most between
// two moves), and a stopped build leaves the team idle.
IoResult<SuffixArray> build_suffix_array(ByteSpan old_data, WorkTeam* team = nullptr, Control* control = nullptr);

// Storage for the suffix array of `old_size` bytes of old data (the width
// build_suffix_array would choose), not filled; OutOfMemory when it cannot
// be had.
IoResult<SuffixArray> allocate_suffix_array(std::size_t old_size);
// The stretch of the control's current phase a build moves through, from
// `from` to `to` (the old data's length when left at its default).
struct ProgressStretch {
  std::uint64_t from = 0;
  std::uint64_t to = UINT64_MAX;
};

// Builds the suffix array of `old_data` into `array`, storage made by
// allocate_suffix_array for exactly its size. Fails with OutOfMemory (work
// space), or with `aborted()` once `control` is stopped. The progress moves
// through `stretch`.
IoResult<> fill_suffix_array(ByteSpan old_data, SuffixArray& array, WorkTeam* team = nullptr,
                             Control* control = nullptr, ProgressStretch stretch = {});

// Fills `suffix_array` (exactly old_data.size() + 1 entries, content on entry
// irrelevant) with the suffix array of `old_data`. Index must be able to
// hold old_data.size() and its bitwise complement must never equal a valid
// entry, which holds for int32_t below 2^31 - 1 bytes and for int64_t. false
// when work space could not be allocated or `control` was stopped (the
// array's content is then unspecified). `team` and `control` as for
// build_suffix_array, `stretch` as for fill_suffix_array.
template <class Index>
bool induced_suffix_sort(ByteSpan old_data, std::span<Index> suffix_array, WorkTeam* team = nullptr,
                         Control* control = nullptr, ProgressStretch stretch = {});

}  // namespace bindelta
