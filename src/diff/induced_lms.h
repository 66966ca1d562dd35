// Part of the induced sort (see induced_level.h): the LMS substrings sorted
// by the scans or, for text where few repeat, directly; and their classes of
// equal substrings found by comparing, where the scans did not name them.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>

#include "diff/induced_level.h"

namespace bindelta::induced {
namespace {

// Sorts the LMS substrings and leaves the LMS positions in that order in
// sa[0 .. count); returns the count.
template <class Char, class Index>
Index Level<Char, Index>::sort_lms_substrings() {
  if constexpr (!kReduced && std::is_same_v<Index, std::int32_t>) {
    const Index count = sort_lms_substrings_directly();
    if (count >= 0) {
      classes_marked_ = true;
      return count;
    }
  }
  classes_marked_ = name_by_scans_;
  if (!clear(sa_, sa_ + n_)) return 0;
  bucket_ends();
  if (team_ == nullptr) {
    for_each_lms([&](Index p) { put<false>(text_[p], p); });
  } else if constexpr (!kReduced) {
    // With a team, in parts of the text: each part counts its positions
    // per bucket, and then puts them below those of the parts before it,
    // in the same order as one thread would.
    const std::size_t parts = lms_parts();
    auto slots = lms_byte_counts(parts);
    for (std::size_t c = 0; c < 256; ++c) {
      Index end = buckets_[c];
      for (std::size_t k = 0; k < parts; ++k) {
        const Index size = slots[k][c];
        slots[k][c] = end;
        end -= size;
      }
    }
    lms_in_parts(parts, [&](std::size_t k, Index p) { sa_[--slots[k][text_[p]]] = p; });
  } else {
    // With a team, each member puts the LMS positions of a range of names
    // that covers about as much of the array as the others' (the bucket of
    // name c starts at c): every member reads them all and puts its own, in
    // the same order as one thread would.
    const std::size_t parts = team_->size();
    const auto n = static_cast<std::size_t>(n_);
    team_->run(parts, [&](std::size_t k) {
      const std::size_t low = n * k / parts;
      const std::size_t high = n * (k + 1) / parts;
      for_each_lms([&](Index p) {
        const auto c = static_cast<std::size_t>(text_[p]);
        if (c >= low && c < high) put<false>(text_[p], p);
      });
    });
  }
  // All the LMS suffixes of one bucket are one class so far: the substrings
  // of one character.
  if (classes_marked_) mark_bucket_pointers();
  induce<false>();
  // Compact what is left; position 0, never LMS, may be among it. With the
  // naming, an LMS entry begins a class when any entry after the previous
  // LMS one, itself included, does; its mark moves down with it, onto the
  // mark already read.
  Index count = 0;
  if (!classes_marked_) {
    // Without the marks, in parts on the team.
    return static_cast<Index>(compact<false>(sa_, static_cast<std::size_t>(n_), [](Index p) { return p > 0; }));
  }
  bool begins = true;
  for (Index i = 0; i < n_; ++i) {
    const Index p = sa_[i];
    sa_[count] = p;
    begins |= class_marks_.get(static_cast<std::size_t>(i));
    if (p > 0) {
      class_marks_.assign(static_cast<std::size_t>(count), begins);
      begins = false;
    }
    count += p > 0;
  }
  return count;
}

// LMS substrings compare as strings of (character, type) pairs, an L-type
// character below an S-type one of the same value, with the empty suffix
// below everything; none is a proper prefix of another. Each becomes one
// 64-bit word, in the array: its first two characters, a 17-bit key of the
// pairs after them, and its position, so that sorting the words sorts the
// substrings but for ties of the key, which are settled by the text. The
// words are put into the buckets of their first two characters and sorted
// by comparison within each. Equal substrings end up next to each other,
// in no particular order, which is all the naming needs.
template <class Char, class Index>
Index Level<Char, Index>::sort_lms_substrings_directly() {
  const auto n = static_cast<std::size_t>(n_);
  const auto is_s = [&](std::size_t i) { return types_.get(i); };
  // A pair as 9 bits + 1, 0 for the empty suffix.
  const auto pair_at = [&](std::size_t i) -> std::uint64_t {
    return i >= n ? 0 : (std::uint64_t{text_[i]} << 1 | (is_s(i) ? 1 : 0)) + 1;
  };
  constexpr unsigned kPositionBits = 31;
  // The type at offset 1, the pair at offset 2 and the top 7 bits of the
  // one at offset 3 form the key; those last bits are 0 when the substring
  // ends at offset 2 (an LMS position there), so that equal substrings have
  // equal words but for their positions. An LMS position is never the last
  // one, which is L-type.
  const auto word_of = [&](std::size_t q) {
    const bool ends_at_2 = !is_s(q + 1) && is_s(q + 2);
    const std::uint64_t key =
        (is_s(q + 1) ? std::uint64_t{1} << 16 : 0) | pair_at(q + 2) << 7 | (ends_at_2 ? 0 : pair_at(q + 3) >> 3);
    return (std::uint64_t{text_[q]} << 56 | std::uint64_t{text_[q + 1]} << 48 | key << kPositionBits) | q;
  };
  std::size_t count = 0;
  for (std::size_t w = 0; w < (n + 63) / 64; ++w) count += static_cast<std::size_t>(__builtin_popcountll(lms_word(w)));
  // The words go at the first 8-byte boundary in the array.
  const std::size_t skip = (reinterpret_cast<std::uintptr_t>(sa_) % 8) / sizeof(Index);
  if (count < kDirectSample || (count * 2 > n - skip) || (reinterpret_cast<std::uintptr_t>(sa_ + skip) % 8) != 0 ||
      n >= (std::size_t{1} << kPositionBits)) {
    return -1;
  }
  {
    // Ties are resolved by reading the text at random, which costs more
    // than the induction when many substrings repeat (text, code): judge
    // from evenly spaced samples whether few do.
    auto sample = try_make_array<std::uint64_t>(kDirectSample);
    if (!sample) return -1;
    const std::size_t stride = count / kDirectSample;
    std::size_t seen = 0;
    std::size_t taken = 0;
    for_each_lms([&](Index p) {
      if (seen++ % stride == 0 && taken < kDirectSample) {
        sample[taken++] = word_of(static_cast<std::size_t>(p)) >> kPositionBits;
      }
    });
    std::sort(sample.get(), sample.get() + taken);
    std::size_t repeats = 0;
    for (std::size_t i = 1; i < taken; ++i) repeats += sample[i] == sample[i - 1];
    if (repeats * kDirectMaxRepeats > taken) return -1;
  }
  auto* const words = reinterpret_cast<std::uint64_t*>(sa_ + skip);
  // The words go straight into the buckets of their first two characters:
  // count them, then scatter.
  constexpr std::size_t kPairs = std::size_t{1} << 16;
  auto bucket_ends = try_make_array<std::uint32_t>(kPairs);
  // With a team, each member counts and scatters the LMS positions of a
  // part of the text, into slots of its own in every bucket.
  const std::size_t parts = lms_parts();
  auto part_slots = try_make_array<std::uint32_t>(kPairs * parts, kZeroed);
  if (!bucket_ends || !part_slots) return -1;
  const auto slots_of = [&](std::size_t k) { return part_slots.get() + k * kPairs; };
  const auto pair_of = [&](std::size_t q) { return std::size_t{text_[q]} << 8 | text_[q + 1]; };
  lms_in_parts(parts, [&](std::size_t k, Index p) { ++slots_of(k)[pair_of(static_cast<std::size_t>(p))]; });
  {
    // Each part's first slot in each bucket, in the order of the text.
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < kPairs; ++b) {
      for (std::size_t k = 0; k < parts; ++k) {
        std::uint32_t& slot = slots_of(k)[b];
        const std::uint32_t size = slot;
        slot = sum;
        sum += size;
      }
      bucket_ends[b] = sum;
    }
  }
  lms_in_parts(parts, [&](std::size_t k, Index p) {
    const auto q = static_cast<std::size_t>(p);
    words[slots_of(k)[pair_of(q)]++] = word_of(q);
  });
  // A stopped build leaves the words unfinished (for_each_lms gives up);
  // the caller looks at halted() before it reads the array.
  if (scanned(0)) return static_cast<Index>(count);
  // Compares two substrings whose words tie: from the pair at offset 3 on,
  // unless they have ended by then.
  const auto less = [&](std::uint64_t a_word, std::uint64_t b_word) {
    const std::size_t a = a_word & ((std::uint64_t{1} << kPositionBits) - 1);
    const std::size_t b = b_word & ((std::uint64_t{1} << kPositionBits) - 1);
    for (std::size_t k = 1;; ++k) {
      if (k >= 3) {
        const std::uint64_t x = pair_at(a + k);
        const std::uint64_t y = pair_at(b + k);
        if (x != y) return x < y;
      }
      // Equal pairs through offset k: an LMS position there ends both.
      if (is_s(a + k) && !is_s(a + k - 1)) return false;
    }
  };
  // Sorts buckets first .. end - 1, which hold words bucket_ends[first - 1]
  // .. bucket_ends[end - 1]; every 256 buckets it looks at the control.
  const auto sort_buckets = [&](std::size_t first, std::size_t end) {
    for (std::size_t b = first, from = b == 0 ? 0 : bucket_ends[b - 1]; b < end; from = bucket_ends[b++]) {
      if (b % 256 == 0 && halted()) return;
      const std::size_t to = bucket_ends[b];
      if (to - from < 2) continue;
      std::sort(words + from, words + to);
      for (std::size_t i = from; i + 1 < to;) {
        std::size_t j = i + 1;
        while (j < to && (words[j] >> kPositionBits) == (words[i] >> kPositionBits)) ++j;
        if (j - i > 1) std::sort(words + i, words + j, less);
        i = j;
      }
    }
  };
  // The buckets are independent: with a team, in parts of about as many
  // words each.
  if (team_ == nullptr || count < kTeamMinimum) {
    sort_buckets(0, kPairs);
  } else {
    const std::size_t sort_parts = team_->size() * kPartsPerMember;
    // The first bucket of a part: the first that ends after the words of
    // the parts before it.
    const auto first_bucket = [&](std::size_t k) -> std::size_t {
      if (k == sort_parts) return kPairs;
      const auto words_before = static_cast<std::uint32_t>(count * k / sort_parts);
      return std::upper_bound(bucket_ends.get(), bucket_ends.get() + kPairs, words_before) - bucket_ends.get();
    };
    team_->run(sort_parts, [&](std::size_t k) { sort_buckets(first_bucket(k), first_bucket(k + 1)); });
  }
  if (scanned(0)) return static_cast<Index>(count);
  // The classes of equal substrings, marked as the scans would mark them
  // (see Naming): two neighbours differ when their keys do, or else when the
  // text tells them apart.
  in_word_parts(count, [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const std::uint64_t word = words[i];
      if (i == 0 || (word >> kPositionBits) != (words[i - 1] >> kPositionBits) || less(words[i - 1], word)) {
        class_marks_.set(i);
      }
    }
  });
  // Each entry is written below the word it comes from, which has been
  // read by then; the word is read as bytes, since the two overlap.
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t word;
    std::memcpy(&word, words + i, sizeof word);
    sa_[i] = static_cast<Index>(word & ((std::uint64_t{1} << kPositionBits) - 1));
  }
  // In place of the two scans that sort the substrings otherwise.
  scanned(2 * n);
  return static_cast<Index>(count);
}

// Marks in class_starts the first entry of each class of equal LMS
// substrings among the sorted ones in sa[0 .. count), by comparing them, and
// returns how many classes there are; -1 when work space could not be had
// or the control was stopped. sa[count .. n) is empty on entry and holds the
// substrings' lengths, at slot count + p / 2 for position p (see
// sort_reduced), on return.
template <class Char, class Index>
Index Level<Char, Index>::compare_classes(Index count, Bits& class_starts) {
  Index* const slots = sa_ + count;
  // In parts of the text on the team: a part's last substring ends at the
  // first LMS position after the part. The last substring of all ends with
  // the empty suffix, unlike any other, and gets length 0.
  const std::size_t lms_words = (static_cast<std::size_t>(n_) + 63) / 64;
  in_word_parts(lms_words * 64, [&](std::size_t, std::size_t from, std::size_t to) {
    Index previous = -1;
    const auto length_to = [&](Index p) {
      if (previous >= 0) slots[previous / 2] = p - previous + 1;
      previous = p;
    };
    for_each_lms_in(from / 64, to / 64, length_to);
    if (previous < 0) return;
    for (std::size_t w = to / 64; w < lms_words; ++w) {
      if (const std::uint64_t lms = lms_word(w); lms != 0) {
        return length_to(static_cast<Index>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(lms))));
      }
    }
    slots[previous / 2] = 0;
  });
  if (halted()) return -1;  // the lengths may be unfinished
  // The classes of equal substrings, as the ranks (in sorted order) of their
  // first members, with `count` itself marked as well. Two substrings are
  // equal when their lengths and their characters are: the types follow
  // from the characters and from the last position's, S in both.
  if (!class_starts.allocate(static_cast<std::size_t>(count) + 1)) return -1;
  const auto equal_text = [&](Index a, Index b, Index len) {
    // Most substrings are a few characters long: a plain loop beats a call.
    if (len > 16) return std::equal(text_ + a, text_ + a + len, text_ + b);
    for (Index k = 0; k < len; ++k) {
      if (text_[a + k] != text_[b + k]) return false;
    }
    return true;
  };
  // Marks the first member of each class among entries from .. to - 1 and
  // returns how many there are.
  const auto mark_classes = [&](Index from, Index to) {
    Index classes = 0;
    Index previous = from > 0 ? sa_[from - 1] : -1;
    Index previous_len = from > 0 ? slots[previous / 2] : 0;
    for (Index i = from; i < to; ++i) {
      if (static_cast<std::size_t>(i - from) % kCheckEntries == 0 && halted()) break;
      if (i + static_cast<Index>(kPrefetchDistance) < to) {
        const Index ahead = sa_[i + static_cast<Index>(kPrefetchDistance)];
        prefetch(&slots[ahead / 2]);
        prefetch(&text_[ahead]);
      }
      const Index p = sa_[i];
      const Index len = slots[p / 2];
      const bool same = previous >= 0 && len != 0 && len == previous_len && equal_text(p, previous, len);
      if (!same) {
        class_starts.set(static_cast<std::size_t>(i));
        ++classes;
      }
      previous = p;
      previous_len = len;
    }
    return classes;
  };
  std::array<Index, kMaxNamingParts> part_classes{};
  in_word_parts(static_cast<std::size_t>(count), [&](std::size_t k, std::size_t from, std::size_t to) {
    part_classes[k] = mark_classes(static_cast<Index>(from), static_cast<Index>(to));
  });
  Index classes = 0;
  for (Index c : part_classes) classes += c;
  return halted() ? -1 : classes;
}

}  // namespace
}  // namespace bindelta::induced
