// Part of the induced sort (see induced_level.h): the top level's scans with
// the team placing side by side.
//
// A scan only puts into slots ahead of it that it has not filled yet: the
// front of each bucket's L-type part left to right, the back of each S-type
// part right to left. So a run of entries ahead that holds no such slot
// receives nothing while it is scanned, and what it induces is known from
// the start. The team works that out
// in parts of the run (the character and the tagged position each entry
// induces, and how many go into each bucket). From the counts each part gets
// its own slots in each bucket, in the order the scan alone would fill them,
// and then the parts place side by side. Short runs are scanned by this
// thread alone.
#pragma once

#include <algorithm>
#include <cstdint>

#include "diff/induced_level.h"

namespace bindelta::induced {
namespace {

// false, with nothing done, when the work space cannot be had. The
// right-to-left scan starts from the bucket pointers as the left-to-right
// one left them, at the ends of the L-type parts.
template <class Char, class Index>
template <bool kLeft, bool kFinal>
bool Level<Char, Index>::induce_in_parts() {
  static_assert(!kReduced);
  const std::size_t parts = team_->size() * 2;
  const auto counts = try_make_array<Index>(parts * 256);
  const auto chars = try_make_array<std::uint8_t>(kPartsRun);
  const auto values = try_make_array<Index>(kPartsRun);
  if (counts == nullptr || chars == nullptr || values == nullptr) return false;
  const auto n = static_cast<std::size_t>(n_);
  const std::uint8_t* t = text_;
  Index* sa = sa_;
  // The right-to-left scan fills the S-type part of each bucket from its
  // end; the slots it has not filled yet are those from the bucket's L-type
  // part (which the scan before it filled) up to its pointer.
  Index l_ends[256];
  Index starts[256];
  if constexpr (kLeft) {
    bucket_starts();
    put<true>(t[n - 1], tag_l(n_ - 1, t[n - 1]));
  } else {
    std::copy(buckets_, buckets_ + 256, l_ends);
    bucket_starts();
    std::copy(buckets_, buckets_ + 256, starts);
    bucket_ends();
  }
  std::size_t bucket = 255;  // the bucket the right-to-left scan is in
  // How far the run of entries from `done` (counted in scan order) reaches:
  // at least one entry, and no slot the scan has still to fill.
  const auto run_end = [&](std::size_t done) {
    const std::size_t limit = std::min(n, done + kPartsRun);
    if constexpr (kLeft) {
      // An empty slot the scan has reached stays empty, and so do those
      // right after it: a run of them is passed at once.
      std::size_t end = done + 1;
      const bool empty = sa[done] == kEmpty;
      while (end < limit && (sa[end] == kEmpty) == empty) ++end;
      return end;
    } else {
      const auto top = static_cast<Index>(n - 1 - done);
      while (starts[bucket] > top) --bucket;
      std::size_t c = bucket;
      while (c > 0 && buckets_[c] == l_ends[c]) --c;
      const auto bottom = buckets_[c] > l_ends[c] ? static_cast<std::size_t>(buckets_[c]) : 0;
      return std::clamp(n - bottom, done + 1, limit);
    }
  };
  // Passes entry i as the scan alone does (see induce_l and induce_s) and
  // returns the position it induces, or -1.
  const auto pass = [](Index* array, std::size_t i) {
    const Index v = array[i];
    const Index q = induced<kLeft>(v);
    if constexpr (kLeft) {
      if (!kFinal && v >= 0) array[i] = kEmpty;
    } else {
      if (q >= 0) array[i] = kFinal ? q + 1 : kEmpty;
    }
    return q;
  };
  // Only locals in the loops below: the compiler cannot tell that their
  // stores leave the level's members and the captured variables alone.
  const auto alone = [&](std::size_t from, std::size_t to) {
    const std::uint8_t* const text = t;
    Index* const array = sa;
    Index* const pointers = buckets_;
    for (std::size_t k = 0; k < to - from; ++k) {
      const Index q = pass(array, kLeft ? from + k : to - 1 - k);
      if (q < 0) continue;
      const std::uint8_t c = text[q];
      const std::size_t slot = static_cast<std::size_t>(kLeft ? pointers[c]++ : --pointers[c]);
      array[slot] = tagged<kLeft>(text, q, c);
    }
  };
  // Entry j of the run [from, to) in scan order is sa[from + j] left to
  // right, sa[to - 1 - j] right to left.
  const auto in_parts = [&](std::size_t from, std::size_t to) {
    const std::size_t len = to - from;
    team_->run(parts, [&, from, to, len](std::size_t k) {
      const std::uint8_t* const text = t;
      Index* const array = sa;
      std::uint8_t* const part_chars = chars.get();
      Index* const part_values = values.get();
      Index count[256] = {};
      const std::size_t begin = len * k / parts;
      const std::size_t end = len * (k + 1) / parts;
      for (std::size_t j = begin; j < end; ++j) {
        const std::size_t i = kLeft ? from + j : to - 1 - j;
        if (j + kPrefetchDistance < end) {
          const Index ahead = array[kLeft ? i + kPrefetchDistance : i - kPrefetchDistance];
          prefetch(&text[kLeft ? left_source(ahead) : right_source(ahead)]);
        }
        const Index q = pass(array, i);
        std::uint8_t c = 0;
        Index value = kEmpty;
        if (q >= 0) {
          c = text[q];
          value = tagged<kLeft>(text, q, c);
          ++count[c];
        }
        part_chars[j] = c;
        part_values[j] = value;
      }
      std::copy(count, count + 256, &counts[k * 256]);
    });
    for (std::size_t c = 0; c < 256; ++c) {
      Index next = buckets_[c];
      for (std::size_t k = 0; k < parts; ++k) {
        const Index count = counts[k * 256 + c];
        counts[k * 256 + c] = next;
        next = kLeft ? next + count : next - count;
      }
      buckets_[c] = next;
    }
    team_->run(parts, [&, len](std::size_t k) {
      Index next[256];
      std::copy(&counts[k * 256], &counts[k * 256] + 256, next);
      Index* const array = sa;
      const std::uint8_t* const part_chars = chars.get();
      const Index* const part_values = values.get();
      const std::size_t end = len * (k + 1) / parts;
      for (std::size_t j = len * k / parts; j < end; ++j) {
        const Index v = part_values[j];
        if (v == kEmpty) continue;
        const std::size_t slot = static_cast<std::size_t>(kLeft ? next[part_chars[j]]++ : --next[part_chars[j]]);
        array[slot] = v;
      }
    });
  };
  std::size_t pending = 0;
  for (std::size_t done = 0; done < n;) {
    const std::size_t end = run_end(done);
    const std::size_t from = kLeft ? done : n - end;
    const std::size_t to = kLeft ? end : n - done;
    if (kLeft && sa[from] == kEmpty) {
      // Nothing to induce.
    } else if (end - done >= kPartsMinimum) {
      in_parts(from, to);
    } else {
      alone(from, to);
    }
    pending += end - done;
    done = end;
    if (pending >= kScanBlock || done == n) {
      if (scanned(pending)) return true;
      pending = 0;
    }
  }
  return true;
}

}  // namespace
}  // namespace bindelta::induced
