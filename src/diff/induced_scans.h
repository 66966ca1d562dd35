// Part of the induced sort (see induced_level.h): the two scans that place
// every suffix from the one after it, on the level's thread alone or, below
// the top, with the team gathering their reads of the text ahead. With a
// team, the top level's scans are placed in parts (induced_parts.h).
#pragma once

#include "diff/induced_level.h"

namespace bindelta::induced {
namespace {

// Left to right: every L-type suffix is placed at the front of its bucket
// once the suffix that follows it has been passed. The suffix n - 1, which
// follows the empty suffix, goes first.
//
// While the LMS substrings are sorted (not kFinal), the untagged entries are
// cleared as they are passed: their predecessors are L-type and already
// placed, and what they are themselves is either L-type, of no use to the
// second scan, or LMS, which the second scan places again.
template <class Char, class Index>
template <bool kFinal, bool kNaming>
void Level<Char, Index>::induce_l() {
  // The scans that name have no team (see name_by_scans_).
  if constexpr (!kReduced && !kNaming) {
    if (team_ != nullptr && induce_in_parts<true, kFinal>()) return;
  }
  bucket_starts();
  if constexpr (kReduced) {
    if (scan_team_ != nullptr && induce_l_gathered<kFinal>()) return;
  }
  const Char* t = text_;
  Index* sa = sa_;
  const auto n = static_cast<std::size_t>(n_);
  Naming naming(class_marks_);
  Index passed = 0;
  const auto place = [&](Index q) {
    const Char c = t[q];
    const std::size_t slot = put<true>(c, tag_l(q, c));
    if constexpr (kNaming) naming.template placed<true>(c, slot, passed);
  };
  place(n_ - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kScanBlock == 0 && scanned(std::min(kScanBlock, n - i))) return;
    // Whether an entry induces anything is as good as random: the
    // prefetch does not branch on it.
    if (i + 2 * kPrefetchDistance < n) prefetch(&t[left_source(sa[i + 2 * kPrefetchDistance])]);
    if constexpr (kNaming) naming.pass(i, passed);
    const Index v = sa[i];
    if (v >= 0) {
      if constexpr (!kFinal) sa[i] = kEmpty;
      if (v > 0) place(v - 1);
    }
  }
}

// Right to left: every S-type suffix is placed at the back of its bucket
// once the suffix that follows it has been passed. Tagged entries are
// untagged as they are passed (kFinal), so the array ends clean, or cleared
// (not kFinal), so that only the LMS suffixes, which are placed untagged,
// remain.
template <class Char, class Index>
template <bool kFinal, bool kNaming>
void Level<Char, Index>::induce_s() {
  // The bucket pointers still end the L-type parts: each S-type part
  // begins a class.
  if constexpr (kNaming) mark_bucket_pointers();
  if constexpr (!kReduced && !kNaming) {
    if (team_ != nullptr && induce_in_parts<false, kFinal>()) return;
  }
  bucket_ends();
  if constexpr (kReduced) {
    if (scan_team_ != nullptr && induce_s_gathered<kFinal>()) return;
  }
  const Char* t = text_;
  Index* sa = sa_;
  Naming naming(class_marks_);
  Index passed = 0;
  for (std::size_t i = static_cast<std::size_t>(n_); i-- > 0;) {
    if (i % kScanBlock == 0 && scanned(std::min(kScanBlock, static_cast<std::size_t>(n_) - i))) return;
    if (i >= 2 * kPrefetchDistance) prefetch(&t[right_source(sa[i - 2 * kPrefetchDistance])]);
    if constexpr (kNaming) naming.pass(i + 1, passed);
    const Index v = sa[i];
    if (v < 0 && v != kEmpty) {
      const Index p = ~v;
      sa[i] = kFinal ? p : kEmpty;
      const Index q = p - 1;
      const Char c = t[q];
      const std::size_t slot = put<false>(c, tag_s(q, c));
      if constexpr (kNaming) naming.template placed<false>(c, slot, passed);
    }
  }
}

// The scans above with a team, below the top. The array is passed in
// blocks; while the scan's thread places what the entries of one block
// induce, the helpers gather that for the next block: the character before
// each entry's position and the tagged predecessor, the random reads of the
// text.
//
// A slot can change after it was gathered: the scan fills slots ahead of
// it, in its own block or in the next one while that is being gathered (a
// predecessor may sort close to its suffix), and the right-to-left scan
// overwrites LMS entries with S-type ones. So the position gathered for a
// slot tells whether its entry is the one there now (a tagged position
// gives the position back, and kEmpty none that could be there); when it
// is not, the scan works it out itself.
//
// false, with nothing done, when the buffers cannot be had.
template <class Char, class Index>
template <bool kFinal>
bool Level<Char, Index>::induce_l_gathered() {
  return run_gathered<true>([&](std::size_t first, std::size_t last, const Gathered& gathered) {
    // The suffix n - 1 follows the empty one and goes first.
    if (first == 0) put<true, true>(text_[n_ - 1], tag<true>(n_ - 1));
    const Char* chars = gathered.chars.get();
    const std::size_t len = last - first;
    for (std::size_t j = 0; j < len; ++j) {
      const Index v = sa_[first + j];
      if (v < 0) continue;
      if constexpr (!kFinal) sa_[first + j] = kEmpty;
      if (v > 0) put_induced<true>(v - 1, chars[j], gathered.tags[j]);
    }
  });
}

template <class Char, class Index>
template <bool kFinal>
bool Level<Char, Index>::induce_s_gathered() {
  return run_gathered<false>([&](std::size_t first, std::size_t last, const Gathered& gathered) {
    const Char* chars = gathered.chars.get();
    for (std::size_t j = last - first; j-- > 0;) {
      const Index q = induced<false>(sa_[first + j]);
      if (q < 0) continue;
      sa_[first + j] = kFinal ? q + 1 : kEmpty;
      put_induced<false>(q, chars[j], gathered.tags[j]);
    }
  });
}

template <class Char, class Index>
template <bool kLeft>
std::pair<std::size_t, std::size_t> Level<Char, Index>::scan_block(std::size_t b) const {
  const auto n = static_cast<std::size_t>(n_);
  if constexpr (kLeft) {
    return {b * kScanBlock, std::min(n, (b + 1) * kScanBlock)};
  } else {
    const std::size_t last = n - b * kScanBlock;
    return {last > kScanBlock ? last - kScanBlock : 0, last};
  }
}

template <class Char, class Index>
template <bool kLeft, class Place>
bool Level<Char, Index>::run_gathered(const Place& place) {
  Gathered buffers[2];
  if (!buffers[0].allocate() || !buffers[1].allocate()) return false;
  const std::size_t parts = scan_team_->size() * kPartsPerMember;
  // Part k of block b: what each entry induces, the text read through
  // prefetches ahead.
  const auto gather = [&](std::size_t b, std::size_t k, Gathered& into) {
    // Not a structured binding: clang 14 cannot capture one in the lambda
    // below.
    const auto block = scan_block<kLeft>(b);
    const std::size_t first = block.first;
    const std::size_t len = block.second - first;
    const auto entry = [&](std::size_t j) {
      return std::atomic_ref<Index>(sa_[first + j]).load(std::memory_order_relaxed);
    };
    const std::size_t part_end = len * (k + 1) / parts;
    for (std::size_t j = len * k / parts; j < part_end; ++j) {
      if (j + 2 * kPrefetchDistance < part_end) {
        const Index ahead = induced<kLeft>(entry(j + 2 * kPrefetchDistance));
        if (ahead >= 0) prefetch(&text_[ahead]);
      }
      const Index q = induced<kLeft>(entry(j));
      into.chars[j] = q >= 0 ? text_[q] : Char{0};
      into.tags[j] = q >= 0 ? tag<kLeft>(q) : kEmpty;
    }
  };
  const std::size_t blocks = (static_cast<std::size_t>(n_) + kScanBlock - 1) / kScanBlock;
  scan_team_->run(parts, [&](std::size_t k) { gather(0, k, buffers[0]); });
  for (std::size_t b = 0; b < blocks; ++b) {
    // No job of the team is running here, so giving up leaves it idle.
    if (scanned(b == 0 ? 0 : kScanBlock)) return true;
    const auto job = [&, b](std::size_t k) { gather(b + 1, k, buffers[(b + 1) % 2]); };
    if (b + 1 < blocks) scan_team_->start(parts, job);
    const auto [first, last] = scan_block<kLeft>(b);
    place(first, last, buffers[b % 2]);
    if (b + 1 < blocks) scan_team_->finish();
  }
  return true;
}

template <class Char, class Index>
template <bool kFinal>
void Level<Char, Index>::induce() {
  if constexpr (naming(kFinal)) {
    if (name_by_scans_) return induce_scans<kFinal, true>();
  }
  induce_scans<kFinal, false>();
}

template <class Char, class Index>
template <bool kFinal, bool kNaming>
void Level<Char, Index>::induce_scans() {
  induce_l<kFinal, kNaming>();
  if (!halted()) induce_s<kFinal, kNaming>();
}

}  // namespace
}  // namespace bindelta::induced
