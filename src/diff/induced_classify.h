// Part of the induced sort (see induced_level.h): the types of the
// positions, the LMS positions, and the bucket bounds the scans start from.
#pragma once

#include <cstdint>

#include "common/platform.h"
#include "diff/induced_level.h"

namespace bindelta::induced {
namespace {

template <class Char, class Index>
bool Level<Char, Index>::non_increasing() const {
  // In chunks, without a branch inside one, so that the compiler can
  // vectorise the comparisons; the first chunk with a rise ends the search.
  constexpr std::size_t kChunk = 4096;
  const auto n = static_cast<std::size_t>(n_);
  for (std::size_t from = 0; from + 1 < n; from += kChunk) {
    const std::size_t to = std::min(n - 1, from + kChunk);
    bool rise = false;
    for (std::size_t i = from; i < to; ++i) rise |= text_[i] < text_[i + 1];
    if (rise) return false;
  }
  return true;
}

template <class Char, class Index>
void Level<Char, Index>::classify() {
  // Position n - 1 is L-type: it is greater than the empty suffix after it.
  // Position i is S-type when t[i] < t[i + 1], or when they are equal and
  // i + 1 is S-type.
  std::uint64_t* words = types_.words();
  const auto n = static_cast<std::size_t>(n_);
  if constexpr (kReduced) {
    // In parts on the team, each from the type of the position after it,
    // which the run of equal names from there tells; when a run is too
    // long to look through, on one thread.
    constexpr std::size_t kLongestRun = 4096;
    std::atomic<bool> long_run = false;
    in_word_parts(n, [&](std::size_t, std::size_t from, std::size_t to) {
      std::size_t j = to;
      while (j + 1 < n && text_[j] == text_[j + 1]) {
        if (++j - to > kLongestRun) return long_run.store(true, std::memory_order_relaxed);
      }
      classify_one_by_one(words, from, std::min(to, n - 1), to < n && j + 1 < n && text_[j] < text_[j + 1]);
    });
    if (long_run.load(std::memory_order_relaxed)) classify_one_by_one(words, 0, n - 1, false);
  } else {
    classify_bytes(words, n);
  }
}

template <class Char, class Index>
bool Level<Char, Index>::classify_one_by_one(std::uint64_t* words, std::size_t from, std::size_t to, bool s) const {
  std::uint64_t word = 0;
  for (std::size_t i = to; i-- > from;) {
    const Char a = text_[i];
    const Char b = text_[i + 1];
    s = (a < b) | ((a == b) & s);
    word |= std::uint64_t{s} << (i % 64);
    if (i % 64 == 0) {
      words[i / 64] = word;
      word = 0;
    }
  }
  return s;
}

template <class Char, class Index>
void Level<Char, Index>::classify_bytes(std::uint64_t* words, std::size_t n) const {
  // The words whose every position has a successor in the text go 64
  // positions at a time; the positions above them one at a time, first.
  const std::size_t full = (n - 1) / 64;
  bool s = classify_one_by_one(words, full * 64, n - 1, false);
  // Each S bit is carried down through the run of equal neighbours below
  // it, in six doubling steps.
  for (std::size_t w = full; w-- > 0;) {
    std::uint64_t less;
    std::uint64_t equal;
    compare_neighbours(text_ + w * 64, less, equal);
    std::uint64_t types = less | (equal & (std::uint64_t{s} << 63));
    std::uint64_t through = equal;
    for (unsigned shift = 1; shift < 64; shift *= 2) {
      types |= through & (types >> shift);
      through &= through >> shift;
    }
    words[w] = types;
    s = types & 1;
  }
}

template <class Char, class Index>
std::uint64_t Level<Char, Index>::lms_word(std::size_t w) const {
  const std::uint64_t* words = types_.words();
  const std::uint64_t s = words[w];
  // Position 0 is never LMS.
  const std::uint64_t previous_s = w > 0 ? words[w - 1] : ~std::uint64_t{0};
  return s & ~((s << 1) | (previous_s >> 63));
}

template <class Char, class Index>
template <class F>
void Level<Char, Index>::for_each_lms(F f) const {
  for_each_lms_in(0, (static_cast<std::size_t>(n_) + 63) / 64, f);
}

template <class Char, class Index>
template <class F>
void Level<Char, Index>::for_each_lms_in(std::size_t first_word, std::size_t end_word, F f) const {
  for (std::size_t w = first_word; w < end_word; ++w) {
    if (w % kCheckWords == 0 && halted()) return;
    std::uint64_t lms = lms_word(w);
    while (lms != 0) {
      f(static_cast<Index>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(lms))));
      lms &= lms - 1;
    }
  }
}

template <class Char, class Index>
bool Level<Char, Index>::set_up_buckets() {
  const auto k = static_cast<std::size_t>(alphabet_);
  if (name_starts_ == nullptr) {
    buckets_ = small_buckets_;
    // In parts on the team; within a part, four tables, so that runs of
    // one byte do not wait on one counter.
    std::array<std::array<Index, 256>, kMaxNamingParts> part_counts{};
    in_word_parts(static_cast<std::size_t>(n_), [&](std::size_t k, std::size_t from, std::size_t to) {
      std::array<std::array<Index, 256>, 4> partial{};
      std::size_t i = from;
      for (; i + 4 <= to; i += 4) {
        ++partial[0][text_[i]];
        ++partial[1][text_[i + 1]];
        ++partial[2][text_[i + 2]];
        ++partial[3][text_[i + 3]];
      }
      for (; i < to; ++i) ++partial[0][text_[i]];
      for (std::size_t c = 0; c < 256; ++c) {
        part_counts[k][c] = partial[0][c] + partial[1][c] + partial[2][c] + partial[3][c];
      }
    });
    for (std::size_t c = 0; c < 256; ++c) {
      counts_[c] = 0;
      for (const auto& part : part_counts) counts_[c] += part[c];
    }
  } else if (k <= spare_len_) {
    buckets_ = spare_;
  } else {
    own_buckets_ = try_make_array<Index>(k);
    if (!own_buckets_) return false;
    buckets_ = own_buckets_.get();
  }
  return true;
}

template <class Char, class Index>
void Level<Char, Index>::bucket_starts() {
  if (name_starts_ == nullptr) {
    Index sum = 0;
    for (std::size_t c = 0; c < 256; ++c) {
      buckets_[c] = sum;
      sum += counts_[c];
    }
  } else {
    for (Index c = 0; c < alphabet_; ++c) buckets_[c] = c;
  }
}

// One past the last index of each bucket.
template <class Char, class Index>
void Level<Char, Index>::bucket_ends() {
  if (name_starts_ == nullptr) {
    Index sum = 0;
    for (std::size_t c = 0; c < 256; ++c) {
      sum += counts_[c];
      buckets_[c] = sum;
    }
  } else {
    // From the names in use, highest first, a word of them at a time.
    const std::uint64_t* words = name_starts_->words();
    const auto k = static_cast<std::size_t>(alphabet_);
    Index end = alphabet_;
    for (std::size_t w = (k + 63) / 64; w-- > 0;) {
      std::uint64_t names = words[w];
      if (w == k / 64) names &= (std::uint64_t{1} << (k % 64)) - 1;
      while (names != 0) {
        const unsigned high = 63 - static_cast<unsigned>(__builtin_clzll(names));
        const auto c = static_cast<Index>(w * 64 + high);
        buckets_[c] = end;
        end = c;
        names &= ~(std::uint64_t{1} << high);
      }
    }
  }
}

}  // namespace
}  // namespace bindelta::induced
