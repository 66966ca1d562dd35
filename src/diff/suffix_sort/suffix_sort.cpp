// The induced sort behind build_suffix_array (see diff/suffix_array.h),
// one level of the problem at a time. The 8-bit top level sorts the old
// data; when names of its LMS substrings repeat, a level below sorts the
// string of names, and so on down. Each kind of level has one driver here
// that reads as the outline of the sort, sort_8u and sort_names; the team
// and the naming are chosen there, once, and the steps they call carry
// their variant in their names (_8u, _names, _naming, _in_parts,
// _gathered). The steps themselves are in the fragments below, parts of
// this file rather than headers:
//
//   level.inc           the state of a level, constants and shared helpers
//   classify.inc        S/L types, bucket bounds
//   scans.inc           the two induction scans, alone and gathered ahead
//   scans_in_parts.inc  the top level's scans placed by the team in parts
//   lms.inc             sorting the LMS substrings, finding their classes
//   reduce.inc          the LMS suffixes' order: doubling or recursion
//
// A step that is stopped gives up where it is; the drivers look at the
// control between steps. Inside the steps the scans look at it once a block
// (kScanBlock), the long passes once a round of a few million entries
// (in_word_rounds and the like), the rest every kCheckEntries entries or
// kCheckWords words, which bounds how long a stopped build goes on. The
// same blocks and rounds move the progress of the index phase: each level
// moves through its share of the done count (see Step), the top level's
// being 0 .. n, so that it never stands still for long on any input.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/control.h"
#include "common/memory.h"
#include "common/platform.h"
#include "common/work_team.h"
#include "diff/suffix_array.h"

namespace bindelta::suffix_sort {
// Internal linkage: the compiler may inline every step as it sees fit.
namespace {

#include "diff/suffix_sort/level.inc"
#include "diff/suffix_sort/classify.inc"
#include "diff/suffix_sort/scans.inc"
#include "diff/suffix_sort/scans_in_parts.inc"
#include "diff/suffix_sort/lms.inc"
#include "diff/suffix_sort/reduce.inc"

// Places the LMS suffixes, in their order in sa[0 .. count), at the backs
// of their buckets, and empties the rest. The sorted LMS suffixes that
// begin with one character are next to each other, and each such run goes,
// the last first, to the back of its bucket, which never lies below it.
//
// At the top each run moves as one block, and what it leaves is emptied;
// the runs' lengths come from counting the LMS positions per byte.
//
// Both move the progress through the first sixteenth of the step, and
// leave the rest of it to the scans.
template <class Index>
bool place_lms_8u(Top<Index>& l, Index count) {
  const Stretch setup = l.step.part(0, 1, 16);
  l.step = l.step.part(1, 16, 16);
  clear(l, l.sa + count, l.sa + l.n);
  if (progressed_in(l, setup, 1, 2)) return false;
  bucket_ends_8u(l);
  const auto part_counts = lms_byte_counts(l, lms_parts(l));
  if (progressed_in(l, setup, 1, 1)) return false;
  Index end = count;
  for (std::size_t c = 256; c-- > 0;) {
    Index size = 0;
    for (const auto& counts : part_counts) size += counts[c];
    const Index from = end - size;
    const Index to = l.buckets[c] - size;
    if (to != from) std::memmove(l.sa + to, l.sa + from, static_cast<std::size_t>(size) * sizeof(Index));
    std::fill(l.sa + from, l.sa + std::min(end, to), Top<Index>::kEmpty);
    end = from;
  }
  return true;
}

// Below, an entry at a time: a run ends where the bucket of its name does,
// at the next name in use, so no bucket pointer is needed.
template <class Index>
bool place_lms_names(Below<Index>& l, Index count) {
  const Stretch setup = l.step.part(0, 1, 16);
  l.step = l.step.part(1, 16, 16);
  Index* const sa = l.sa;
  clear(l, sa + count, sa + l.n);
  if (halted(l)) return false;
  Index slot = 0;
  Index name = -1;
  for (Index i = count - 1; i >= 0; --i) {
    if (static_cast<std::size_t>(i) % kCheckEntries == 0 &&
        progressed_in(l, setup, static_cast<std::uint64_t>(count - i), static_cast<std::uint64_t>(count))) {
      return false;
    }
    if (static_cast<std::size_t>(i) >= kPrefetchDistance) {
      prefetch(&l.text[sa[static_cast<std::size_t>(i) - kPrefetchDistance]]);
    }
    const Index p = sa[i];
    sa[i] = Below<Index>::kEmpty;
    const Index c = l.text[p];
    if (c != name) {
      name = c;
      slot = static_cast<Index>(l.name_starts->first_set_from(static_cast<std::size_t>(c) + 1));
    }
    sa[--slot] = p;
  }
  return true;
}

// The top level's whole sort: types, the LMS substrings sorted and named,
// the LMS suffixes ordered from those names, and everything induced from
// them. false when work space could not be had or the control was stopped.
template <class Index>
bool sort_8u(Top<Index>& l) {
  const auto n = static_cast<std::size_t>(l.n);
  if (n == 0) return true;
  if (non_increasing(l)) {
    sort_non_increasing(l);
    return !halted(l);
  }
  begin_step(l, Step::kClassify);
  // The scans that sort the LMS substrings alone mark their classes as they
  // go (see Naming), and the direct sort marks them too.
  if (!l.types.allocate(n) || !l.class_marks.allocate(n + 1)) return false;
  classify_8u(l);
  if (progressed(l, 1, 2)) return false;
  count_bytes_8u(l);
  if (progressed(l, 1, 1)) return false;

  // Directly where that suits the text (32-bit entries only); otherwise by
  // the scans, which name the substrings alone and leave the classes to
  // be compared with a team.
  begin_step(l, Step::kLmsSubstrings);
  Index count = -1;
  if constexpr (std::is_same_v<Index, std::int32_t>) count = sort_lms_substrings_directly_8u(l);
  const bool marked = count >= 0 || l.team == nullptr;
  if (count < 0) count = l.team == nullptr ? sort_lms_substrings_8u_naming(l) : sort_lms_substrings_8u_in_parts(l);
  if (halted(l)) return false;

  begin_step(l, Step::kReduced);
  if (count > 0 && !sort_reduced(l, count, marked ? &l.class_marks : nullptr)) return false;

  begin_step(l, Step::kFinal);
  if (!place_lms_8u(l, count)) return false;
  if (l.team == nullptr) {
    induce_8u<true>(l);
  } else {
    induce_8u_in_parts<true>(l);
  }
  return !halted(l);
}

// The same for a level below the top, whose classes are always found by
// comparing.
template <class Index>
bool sort_names(Below<Index>& l) {
  const auto n = static_cast<std::size_t>(l.n);
  if (n == 0) return true;
  if (non_increasing(l)) {
    sort_non_increasing(l);
    return !halted(l);
  }
  begin_step(l, Step::kClassify);
  if (!l.types.allocate(n)) return false;
  classify_names(l);
  if (!set_up_buckets_names(l) || progressed(l, 1, 1)) return false;

  begin_step(l, Step::kLmsSubstrings);
  const Index count = sort_lms_substrings_names(l);
  if (halted(l)) return false;

  begin_step(l, Step::kReduced);
  if (count > 0 && !sort_reduced(l, count, nullptr)) return false;

  begin_step(l, Step::kFinal);
  if (!place_lms_names(l, count)) return false;
  induce_names<true>(l);
  return !halted(l);
}

}  // namespace
}  // namespace bindelta::suffix_sort

namespace bindelta {

static_assert(suffix_sort::kTeamMinimum == kIndexTeamMinimum);

template <class Index>
bool induced_suffix_sort(ByteSpan old_data, std::span<Index> suffix_array, WorkTeam* team, Control* control,
                         ProgressStretch stretch) {
  const auto n = static_cast<Index>(old_data.size());
  suffix_array[0] = n;
  const std::uint64_t to = std::min<std::uint64_t>(stretch.to, old_data.size());
  suffix_sort::Top<Index> top(old_data.data(), n, suffix_array.data() + 1, team, control,
                              suffix_sort::Stretch{std::min(stretch.from, to), to});
  return suffix_sort::sort_8u(top);
}

template bool induced_suffix_sort<std::int32_t>(ByteSpan, std::span<std::int32_t>, WorkTeam*, Control*,
                                                ProgressStretch);
template bool induced_suffix_sort<std::int64_t>(ByteSpan, std::span<std::int64_t>, WorkTeam*, Control*,
                                                ProgressStretch);

}  // namespace bindelta
