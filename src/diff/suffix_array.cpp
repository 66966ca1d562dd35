#include "diff/suffix_array.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "common/control.h"
#include "common/platform.h"
#include "common/work_team.h"
#include "diff/induced_classify.h"
#include "diff/induced_level.h"
#include "diff/induced_lms.h"
#include "diff/induced_parts.h"
#include "diff/induced_reduce.h"
#include "diff/induced_scans.h"

namespace bindelta {

template <class Index>
IndexArray<Index> IndexArray<Index>::allocate(std::size_t size) {
  IndexArray array;
  if (size == 0 || size > std::numeric_limits<std::size_t>::max() / sizeof(Index)) return array;
  array.block_ = LargeBlock::allocate(size * sizeof(Index));
  if (array.block_) array.size_ = size;
  return array;
}

template class IndexArray<std::int32_t>;
template class IndexArray<std::int64_t>;

namespace induced {
namespace {

// A level's whole sort: types, the LMS substrings sorted and named, the LMS
// suffixes ordered from those names, and everything induced from them.
template <class Char, class Index>
bool Level<Char, Index>::sort() {
  if (n_ == 0) return true;
  if (non_increasing()) {
    // Every suffix is L-type, greater than the one after it. With a team,
    // in parts: this is mostly the first touch of the array's pages.
    in_word_parts(static_cast<std::size_t>(n_), [&](std::size_t, std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) sa_[i] = n_ - 1 - static_cast<Index>(i);
    });
    return true;
  }
  if (!types_.allocate(static_cast<std::size_t>(n_))) return false;
  // The top level's scans mark the classes of its LMS substrings as they
  // sort them (see Naming), and the direct sort marks them too.
  if (!kReduced && !class_marks_.allocate(static_cast<std::size_t>(n_) + 1)) return false;
  classify();
  if (halted() || !set_up_buckets()) return false;

  const Index count = sort_lms_substrings();
  if (halted() || (count > 0 && !sort_reduced(count))) return false;

  // Place the LMS suffixes, in their order, at the backs of their buckets,
  // and induce everything else from them.
  if (!clear(sa_ + count, sa_ + n_)) return false;
  // The sorted LMS suffixes that begin with one character are next to each
  // other, and each such run goes, the last first, to the back of its
  // bucket, which never lies below it.
  if constexpr (!kReduced) {
    // At the top each run moves as one block, and what it leaves is
    // emptied; the runs' lengths come from counting the LMS positions per
    // byte.
    bucket_ends();
    const auto part_counts = lms_byte_counts(lms_parts());
    if (halted()) return false;
    Index end = count;
    for (std::size_t c = 256; c-- > 0;) {
      Index size = 0;
      for (const auto& counts : part_counts) size += counts[c];
      const Index from = end - size;
      const Index to = buckets_[c] - size;
      if (to != from) std::memmove(sa_ + to, sa_ + from, static_cast<std::size_t>(size) * sizeof(Index));
      std::fill(sa_ + from, sa_ + std::min(end, to), kEmpty);
      end = from;
    }
  } else {
    // Below, an entry at a time: a run ends where the bucket of its name
    // does, at the next name in use, so no bucket pointer is needed.
    Index slot = 0;
    Index name = -1;
    for (Index i = count - 1; i >= 0; --i) {
      if (static_cast<std::size_t>(i) % kCheckEntries == 0 && halted()) return false;
      if (static_cast<std::size_t>(i) >= kPrefetchDistance) {
        prefetch(&text_[sa_[static_cast<std::size_t>(i) - kPrefetchDistance]]);
      }
      const Index p = sa_[i];
      sa_[i] = kEmpty;
      const Index c = text_[p];
      if (c != name) {
        name = c;
        slot = static_cast<Index>(name_starts_->first_set_from(static_cast<std::size_t>(c) + 1));
      }
      sa_[--slot] = p;
    }
  }
  induce<true>();
  return !halted();
}

}  // namespace
}  // namespace induced

using induced::Level;

std::size_t suffix_array_bytes(std::size_t old_size) {
  const std::size_t width = old_size < kNarrowIndexLimit ? sizeof(std::int32_t) : sizeof(std::int64_t);
  if (old_size >= std::numeric_limits<std::size_t>::max() / width) return 0;
  return (old_size + 1) * width;
}

static_assert(induced::kTeamMinimum == kIndexTeamMinimum);

template <class Index>
bool induced_suffix_sort(ByteSpan old_data, std::span<Index> suffix_array, WorkTeam* team, Control* control) {
  const auto n = static_cast<Index>(old_data.size());
  suffix_array[0] = n;
  Level<std::uint8_t, Index> top(old_data.data(), n, 256, nullptr, suffix_array.data() + 1, nullptr, 0, team,
                                 control);
  return top.sort();
}

template bool induced_suffix_sort<std::int32_t>(ByteSpan, std::span<std::int32_t>, WorkTeam*, Control*);
template bool induced_suffix_sort<std::int64_t>(ByteSpan, std::span<std::int64_t>, WorkTeam*, Control*);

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

IoResult<> fill_suffix_array(ByteSpan old_data, SuffixArray& array, WorkTeam* team, Control* control) {
  const bool sorted =
      std::visit([&](auto& a) { return induced_suffix_sort(old_data, a.span(), team, control); }, array);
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
