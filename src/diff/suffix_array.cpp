#include "diff/suffix_array.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/control.h"
#include "common/work_team.h"

namespace bindelta {

namespace {

// An array of `count` elements, zeroed or not; null when the memory cannot
// be had (a count too large to allocate at all included).
template <class T>
std::unique_ptr<T[]> try_allocate(std::size_t count, bool zeroed) {
  try {
    return zeroed ? std::make_unique<T[]>(count) : std::make_unique_for_overwrite<T[]>(count);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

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

namespace {

// A plain bit vector.
class Bits {
 public:
  // Room for n bits, all clear; false when the memory cannot be had.
  bool allocate(std::size_t n) {
    words_ = try_allocate<std::uint64_t>(n / 64 + 1, true);
    return words_ != nullptr;
  }
  bool get(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void assign(std::size_t i, bool value) {
    const std::uint64_t mask = std::uint64_t{1} << (i % 64);
    words_[i / 64] = (words_[i / 64] & ~mask) | (value ? mask : 0);
  }
  std::uint64_t* words() { return words_.get(); }
  const std::uint64_t* words() const { return words_.get(); }

 private:
  std::unique_ptr<std::uint64_t[]> words_;
};

// How far ahead the scans prefetch, in entries: the character an entry will
// need twice this far ahead (three times with many buckets), the bucket
// pointer it selects this far ahead (twice, and then the slot it points to
// this far, with many buckets).
constexpr std::size_t kPrefetchDistance = 64;

// With a team, the induction scans go through the array in blocks of this
// many entries (see induce_l_gathered).
constexpr std::size_t kScanBlock = std::size_t{1} << 15;
// Levels shorter than this are sorted by one thread.
constexpr std::size_t kTeamMinimum = 4 * kScanBlock;
// The scans' text reads are gathered ahead by a team only when it has at
// least this many threads: a single helper gathers a block no faster than
// the scan places the one before, so the buffers only add work.
constexpr unsigned kScanTeamMinimum = 3;
// The parts each member of a team gets of one job, about.
constexpr std::size_t kPartsPerMember = 4;
// The most parts the naming of the LMS substrings is split into.
constexpr std::size_t kMaxNamingParts = 64;

// The LMS suffixes are sorted by doubling rather than by recursion when at
// most one LMS substring in this many has the same class as the one before.
constexpr std::int64_t kDoublingDivisor = 4;
// The LMS substrings are sorted directly rather than induced when in this
// many evenly spaced ones at most one in kDirectMaxRepeats has the same
// first characters and key as another.
constexpr std::size_t kDirectSample = std::size_t{1} << 14;
constexpr std::size_t kDirectMaxRepeats = 64;
// Groups of fewer members than this are sorted with their keys beside them.
constexpr std::size_t kSmallGroup = 32;

// Alphabets up to this size keep their bucket pointers in cache by
// themselves; larger ones are prefetched too.
constexpr std::size_t kSmallAlphabet = 4096;

// Sorts the suffixes of one level of the problem: the old data at the top,
// a string of names below it.
//
// A suffix is S-type when it is smaller than the suffix after it, L-type
// when greater; the empty suffix at the end counts as S-type and is never
// stored. An LMS position is an S-type one whose predecessor is L-type.
//
// During the induction scans an entry of the array is either kEmpty or a
// position tagged with the type of its predecessor: p itself when position
// p - 1 is L-type (or p is 0), ~p when it is S-type. The tag is worked out
// when p is placed, from two neighbouring characters, so the scans never
// consult the type bits: the left-to-right scan induces from untagged
// entries, the right-to-left one from tagged entries.
//
// Buckets: at the top the alphabet is the 256 byte values and the bucket
// bounds come from counting them. Below, the name of an LMS substring is the
// rank of the first substring of its class in sorted order, so the bucket of
// name c starts at c, and the bucket ends come from the set of names in use
// (`name_starts`), with no counting at all.
template <class Char, class Index>
class Level {
 public:
  static constexpr Index kEmpty = std::numeric_limits<Index>::min();
  // Below the top, a name whose class has one member has a bucket of one
  // slot, slot c itself, and needs no bucket pointer.
  static constexpr bool kReduced = !std::is_same_v<Char, std::uint8_t>;

  // `sa` has n entries; `spare` (spare_len entries) is free for this level to
  // use while it runs. `name_starts` is null at the top (an alphabet of at
  // most 256 values), otherwise the names in use among 0 .. alphabet - 1,
  // with bit `alphabet` set too. `team`, when given, helps on levels long
  // enough for it.
  Level(const Char* text, Index n, Index alphabet, const Bits* name_starts, Index* sa, Index* spare,
        std::size_t spare_len, WorkTeam* team, Control* control)
      : text_(text),
        n_(n),
        alphabet_(alphabet),
        name_starts_(name_starts),
        sa_(sa),
        spare_(spare),
        spare_len_(spare_len),
        team_(team != nullptr && team->size() > 1 && static_cast<std::size_t>(n) >= kTeamMinimum ? team : nullptr),
        scan_team_(team_ != nullptr && team_->size() >= kScanTeamMinimum ? team_ : nullptr),
        control_(control) {}

  // false when work space could not be had or the control was stopped; the
  // array's content is unspecified then.
  bool sort();

 private:
  // Calls f(p) for every LMS position p, in increasing order, unless the
  // control is stopped meanwhile.
  template <class F>
  void for_each_lms(F f) const;
  // How often the loops that no scan reports from look at the control: every
  // kCheckWords words of LMS bits, every kCheckEntries entries.
  static constexpr std::size_t kCheckWords = 1024;
  static constexpr std::size_t kCheckEntries = std::size_t{1} << 16;
  // The LMS bits of positions 64w .. 64w + 63.
  std::uint64_t lms_word(std::size_t w) const;

  bool singleton(Char c) const { return name_starts_->get(static_cast<std::size_t>(c) + 1); }
  // Puts v (position q, tagged) at the front (kFront) or the back of the
  // bucket of character c and returns the slot.
  // kShared: the team may be reading the array meanwhile.
  template <bool kFront, bool kShared = false>
  std::size_t put(Char c, Index v) {
    std::size_t slot;
    if (kReduced && singleton(c)) {
      slot = static_cast<std::size_t>(c);
    } else if constexpr (kFront) {
      slot = static_cast<std::size_t>(buckets_[static_cast<std::size_t>(c)]++);
    } else {
      slot = static_cast<std::size_t>(--buckets_[static_cast<std::size_t>(c)]);
    }
    if constexpr (kShared) {
      std::atomic_ref<Index>(sa_[slot]).store(v, std::memory_order_relaxed);
    } else {
      sa_[slot] = v;
    }
    return slot;
  }
  // Prefetches what putting into the bucket of c will touch.
  void prefetch_bucket(Char c) const {
    if constexpr (kReduced) {
      if (singleton(c)) {
        __builtin_prefetch(&sa_[c], 1);
        return;
      }
    }
    __builtin_prefetch(&buckets_[static_cast<std::size_t>(c)], 1);
  }
  // Prefetches the slot that putting into the bucket of c writes next.
  template <bool kFront>
  void prefetch_slot(Char c) const {
    if constexpr (kReduced) {
      if (singleton(c)) {
        __builtin_prefetch(&sa_[c], 1);
        return;
      }
    }
    __builtin_prefetch(&sa_[buckets_[static_cast<std::size_t>(c)] - (kFront ? 0 : 1)], 1);
  }

  // Whether no character is smaller than the one after it.
  bool non_increasing() const;
  void classify();
  bool set_up_buckets();
  void bucket_starts();
  void bucket_ends();
  Index sort_lms_substrings();
  // The same for 8-bit text and 32-bit entries by sorting the substrings
  // themselves; -1, with nothing done, when the work space cannot be had.
  Index sort_lms_substrings_directly();
  bool sort_reduced(Index lms_count);
  Index compare_classes(Index count, Bits& class_starts);
  // The number of marks among bits 0 .. count - 1 of the class marks, which
  // end at bit n; clears the bits from count on.
  Index count_classes(Bits& marks, Index count) const {
    std::uint64_t* words = marks.words();
    const auto c = static_cast<std::size_t>(count);
    if (c % 64 != 0) words[c / 64] &= (std::uint64_t{1} << (c % 64)) - 1;
    std::fill(words + (c + 63) / 64, words + static_cast<std::size_t>(n_) / 64 + 1, std::uint64_t{0});
    Index classes = 0;
    for (std::size_t w = 0; w < (c + 63) / 64; ++w) classes += __builtin_popcountll(words[w]);
    return classes;
  }
  void sort_by_doubling(Index* ranks, Index count, const Bits& class_starts);
  // Position q of character c, L-type (tag_l) or S-type (tag_s), tagged with
  // the type of the position before it, which one comparison tells.
  Index tag_l(Index q, Char c) const { return (q > 0 && text_[q - 1] < c) ? ~q : q; }
  Index tag_s(Index q, Char c) const { return (q > 0 && text_[q - 1] <= c) ? ~q : q; }
  template <bool kFinal, bool kPrefetchBuckets>
  void induce_l();
  template <bool kFinal, bool kPrefetchBuckets>
  void induce_s();
  // What a team gathered for one block of a scan, by offset in the block.
  struct Gathered {
    std::unique_ptr<Char[]> chars;
    std::unique_ptr<Index[]> tags;
    bool allocate() {
      chars = try_allocate<Char>(kScanBlock, false);
      tags = try_allocate<Index>(kScanBlock, false);
      return chars && tags;
    }
  };
  // The position whose place an entry v induces in the left-to-right scan
  // (kLeft) or the right-to-left one, or -1 when it induces none.
  template <bool kLeft>
  static Index induced(Index v) {
    if constexpr (kLeft) {
      return v > 0 ? v - 1 : -1;
    } else {
      return v < 0 && v != kEmpty ? ~v - 1 : -1;
    }
  }
  // induced<kLeft>(v) where that is a position, and 0 otherwise: somewhere
  // safe to read or prefetch.
  static Index left_source(Index v) { return v > 0 ? v - 1 : 0; }
  static Index right_source(Index v) { return v < 0 && v != kEmpty ? ~v - 1 : 0; }
  // Position q tagged as the scan that places it tags it.
  template <bool kLeft>
  Index tag(Index q) const {
    return kLeft ? tag_l(q, text_[q]) : tag_s(q, text_[q]);
  }
  // Block b of a scan as [first, last): the kScanBlock entries from
  // b * kScanBlock on for kLeft, up to n - b * kScanBlock otherwise (the
  // last block may be shorter).
  template <bool kLeft>
  std::pair<std::size_t, std::size_t> scan_block(std::size_t b) const;
  // Runs a scan with the team (see induce_l_gathered); place(first, last,
  // gathered) places one block.
  template <bool kLeft, class Place>
  bool run_gathered(const Place& place);
  // Puts position q, with what the team gathered for its slot when that was
  // gathered for q, and otherwise from the text.
  // Returns the character and the slot.
  template <bool kLeft>
  std::pair<Char, std::size_t> put_induced(Index q, Char gathered_char, Index gathered_tag) {
    if ((gathered_tag < 0 ? ~gathered_tag : gathered_tag) == q) {
      return {gathered_char, put<kLeft, true>(gathered_char, gathered_tag)};
    }
    const Char c = text_[q];
    return {c, put<kLeft, true>(c, tag<kLeft>(q))};
  }

  // Naming by induction. While the top level sorts its LMS substrings by
  // the two scans, they also work out which entries hold equal substrings
  // (from each entry to the next LMS position): `class_marks_` has bit i set
  // when entry i begins a class, one that differs from the entry before it.
  // Two entries placed one after the other into a bucket are equal exactly
  // when the entries they were induced from are. So each scan counts the
  // classes it has passed (`passed`), and each bucket remembers the count at
  // its latest placement: a new count marks a new class. The left-to-right
  // scan marks a slot against the one before it; the right-to-left scan,
  // which fills its buckets backwards, marks the slot after the one it
  // fills. What the second scan passes without placing keeps its marks from
  // the first (the L-type entries, the starts of the S-type parts of the
  // buckets).
  static constexpr bool naming(bool final) { return !final && !kReduced; }
  // One scan's count and the buckets' latest counts; local to the scan, so
  // that the compiler keeps them apart from the array.
  struct Naming {
    std::uint64_t* marks;
    Index passed = 0;
    std::array<Index, 256> last;
    explicit Naming(Bits& bits) : marks(bits.words()) { last.fill(-1); }
    // Passes entry i.
    void pass(std::size_t i) { passed += static_cast<Index>((marks[i / 64] >> (i % 64)) & 1); }
    // After placing character c at `slot`.
    template <bool kLeft>
    void placed(Char c, std::size_t slot) {
      Index& latest = last[static_cast<std::size_t>(c)];
      const bool differs = latest != passed;
      latest = passed;
      if constexpr (!kLeft) ++slot;
      const std::uint64_t mask = std::uint64_t{1} << (slot % 64);
      std::uint64_t& word = marks[slot / 64];
      word = kLeft ? word | (differs ? mask : 0) : (word & ~mask) | (differs ? mask : 0);
    }
  };
  template <bool kFinal, bool kPrefetchBuckets>
  bool induce_l_gathered();
  template <bool kFinal, bool kPrefetchBuckets>
  bool induce_s_gathered();
  template <bool kFinal>
  void induce();
  // After `len` more entries of a scan: moves the top level's progress on
  // (its four scans count a quarter each) and tells whether to give up. A
  // scan that gives up leaves the array unusable; every step after it checks
  // `halted` and does nothing more.
  bool scanned(std::size_t len) {
    if (control_ == nullptr) return false;
    if constexpr (!kReduced) {
      scanned_ += len;
      control_->advance(scanned_ / 4);
    }
    return control_->poll();
  }
  bool halted() const { return stopped(control_); }
  // Sets [from, to) to kEmpty, in pieces between which it looks at the
  // control (the first touch of fresh pages is slow); false when stopped.
  bool clear(Index* from, Index* to) const {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    while (from < to) {
      if (halted()) return false;
      Index* const end = to - from > static_cast<std::ptrdiff_t>(kPiece) ? from + kPiece : to;
      std::fill(from, end, kEmpty);
      from = end;
    }
    return !halted();
  }

  const Char* text_;
  Index n_;
  Index alphabet_;
  const Bits* name_starts_;
  Index* sa_;
  Index* spare_;
  std::size_t spare_len_;
  WorkTeam* team_;
  WorkTeam* scan_team_;  // team_ when it is large enough to speed up the scans
  Control* control_;
  std::uint64_t scanned_ = 0;

  Bits types_;  // set for S-type positions
  Index* buckets_ = nullptr;  // the moving bucket pointers of a scan
  std::unique_ptr<Index[]> own_buckets_;
  Index counts_[256];  // at the top only
  Index small_buckets_[256];
  Bits class_marks_;  // see Naming; n + 1 bits
  bool named_ = false;  // the LMS substrings' classes came from class_marks_
};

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

// For i in 0 .. 63, bit i of `less` tells whether t[i] < t[i + 1] and bit i
// of `equal` whether t[i] == t[i + 1].
inline void compare_neighbours(const std::uint8_t* t, std::uint64_t& less, std::uint64_t& equal) {
#if defined(__SSE2__)
  less = 0;
  equal = 0;
  const __m128i zero = _mm_setzero_si128();
  for (unsigned k = 0; k < 64; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + k + 1));
    // b - a saturates to 0 exactly when a >= b.
    const auto not_less = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(b, a), zero)));
    const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    less |= std::uint64_t{~not_less & 0xFFFF} << k;
    equal |= std::uint64_t{same} << k;
  }
#else
  less = 0;
  equal = 0;
  for (unsigned k = 0; k < 64; ++k) {
    less |= std::uint64_t{t[k] < t[k + 1]} << k;
    equal |= std::uint64_t{t[k] == t[k + 1]} << k;
  }
#endif
}

template <class Char, class Index>
void Level<Char, Index>::classify() {
  // Position n - 1 is L-type: it is greater than the empty suffix after it.
  // Position i is S-type when t[i] < t[i + 1], or when they are equal and
  // i + 1 is S-type.
  std::uint64_t* words = types_.words();
  const auto n = static_cast<std::size_t>(n_);
  // Words whose every position has a successor in the text.
  const std::size_t full = std::is_same_v<Char, std::uint8_t> ? (n - 1) / 64 : 0;
  bool s = false;
  std::uint64_t word = 0;
  for (std::size_t i = n - 1; i-- > full * 64;) {
    const Char a = text_[i];
    const Char b = text_[i + 1];
    s = (a < b) | ((a == b) & s);
    word |= std::uint64_t{s} << (i % 64);
    if (i % 64 == 0) {
      words[i / 64] = word;
      word = 0;
    }
  }
  if constexpr (std::is_same_v<Char, std::uint8_t>) {
    // 64 positions at a time: each S bit is carried down through the run
    // of equal neighbours below it, in six doubling steps.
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
  const std::size_t word_count = (static_cast<std::size_t>(n_) + 63) / 64;
  for (std::size_t w = 0; w < word_count; ++w) {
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
    // Four tables, so that runs of one byte do not wait on one counter.
    std::array<std::array<Index, 256>, 4> partial{};
    const auto n = static_cast<std::size_t>(n_);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++partial[0][text_[i]];
      ++partial[1][text_[i + 1]];
      ++partial[2][text_[i + 2]];
      ++partial[3][text_[i + 3]];
    }
    for (; i < n; ++i) ++partial[0][text_[i]];
    for (std::size_t c = 0; c < 256; ++c) counts_[c] = partial[0][c] + partial[1][c] + partial[2][c] + partial[3][c];
  } else if (k <= spare_len_) {
    buckets_ = spare_;
  } else {
    own_buckets_ = try_allocate<Index>(k, false);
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

// Left to right: every L-type suffix is placed at the front of its bucket
// once the suffix that follows it has been passed. The suffix n - 1, which
// follows the empty suffix, goes first.
//
// While the LMS substrings are sorted (not kFinal), the untagged entries are
// cleared as they are passed: their predecessors are L-type and already
// placed, and what they are themselves is either L-type, of no use to the
// second scan, or LMS, which the second scan places again.
template <class Char, class Index>
template <bool kFinal, bool kPrefetchBuckets>
void Level<Char, Index>::induce_l() {
  bucket_starts();
  const Char* t = text_;
  Index* sa = sa_;
  const auto n = static_cast<std::size_t>(n_);
  if (scan_team_ != nullptr && induce_l_gathered<kFinal, kPrefetchBuckets>()) return;
  constexpr bool kNaming = naming(kFinal);
  Naming naming(class_marks_);
  const auto place = [&](Index q) {
    const Char c = t[q];
    const std::size_t slot = put<true>(c, tag_l(q, c));
    if constexpr (kNaming) naming.template placed<true>(c, slot);
  };
  place(n_ - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kScanBlock == 0 && scanned(std::min(kScanBlock, n - i))) return;
    // Whether an entry induces anything is as good as random: the
    // prefetches do not branch on it. With many buckets, the character,
    // the bucket pointer and the slot it points to are fetched in three
    // steps.
    if constexpr (kPrefetchBuckets) {
      if (i + 3 * kPrefetchDistance < n) __builtin_prefetch(&t[left_source(sa[i + 3 * kPrefetchDistance])]);
      if (i + 2 * kPrefetchDistance < n) prefetch_bucket(t[left_source(sa[i + 2 * kPrefetchDistance])]);
      if (i + kPrefetchDistance < n) prefetch_slot<true>(t[left_source(sa[i + kPrefetchDistance])]);
    } else if (i + 2 * kPrefetchDistance < n) {
      __builtin_prefetch(&t[left_source(sa[i + 2 * kPrefetchDistance])]);
    }
    if constexpr (kNaming) naming.pass(i);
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
template <bool kFinal, bool kPrefetchBuckets>
void Level<Char, Index>::induce_s() {
  constexpr bool kNaming = naming(kFinal);
  if constexpr (kNaming) {
    // The bucket pointers still end the L-type parts: each S-type part
    // begins a class.
    for (std::size_t c = 0; c < 256; ++c) class_marks_.set(static_cast<std::size_t>(buckets_[c]));
  }
  bucket_ends();
  if (scan_team_ != nullptr && induce_s_gathered<kFinal, kPrefetchBuckets>()) return;
  const Char* t = text_;
  Index* sa = sa_;
  Naming naming(class_marks_);
  for (std::size_t i = static_cast<std::size_t>(n_); i-- > 0;) {
    if (i % kScanBlock == 0 && scanned(std::min(kScanBlock, static_cast<std::size_t>(n_) - i))) return;
    if constexpr (kPrefetchBuckets) {
      if (i >= 3 * kPrefetchDistance) __builtin_prefetch(&t[right_source(sa[i - 3 * kPrefetchDistance])]);
      if (i >= 2 * kPrefetchDistance) prefetch_bucket(t[right_source(sa[i - 2 * kPrefetchDistance])]);
      if (i >= kPrefetchDistance) prefetch_slot<false>(t[right_source(sa[i - kPrefetchDistance])]);
    } else if (i >= 2 * kPrefetchDistance) {
      __builtin_prefetch(&t[right_source(sa[i - 2 * kPrefetchDistance])]);
    }
    if constexpr (kNaming) naming.pass(i + 1);
    const Index v = sa[i];
    if (v < 0 && v != kEmpty) {
      const Index p = ~v;
      sa[i] = kFinal ? p : kEmpty;
      const Index q = p - 1;
      const Char c = t[q];
      const std::size_t slot = put<false>(c, tag_s(q, c));
      if constexpr (kNaming) naming.template placed<false>(c, slot);
    }
  }
}

// The scans above with a team. The array is passed in blocks; while the
// scan's thread places what the entries of one block induce, the helpers
// gather that for the next block: the character before each entry's
// position and the tagged predecessor, the random reads of the text.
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
template <bool kFinal, bool kPrefetchBuckets>
bool Level<Char, Index>::induce_l_gathered() {
  constexpr bool kNaming = naming(kFinal);
  Naming naming(class_marks_);
  return run_gathered<true>([&](std::size_t first, std::size_t last, const Gathered& gathered) {
    // The suffix n - 1 follows the empty one and goes first.
    if (first == 0) {
      const Char c = text_[n_ - 1];
      const std::size_t slot = put<true, true>(c, tag<true>(n_ - 1));
      if constexpr (kNaming) naming.template placed<true>(c, slot);
    }
    const Char* chars = gathered.chars.get();
    const std::size_t len = last - first;
    for (std::size_t j = 0; j < len; ++j) {
      if constexpr (kPrefetchBuckets) {
        if (j + 2 * kPrefetchDistance < len) prefetch_bucket(chars[j + 2 * kPrefetchDistance]);
      }
      if (j + kPrefetchDistance < len) prefetch_slot<true>(chars[j + kPrefetchDistance]);
      if constexpr (kNaming) naming.pass(first + j);
      const Index v = sa_[first + j];
      if (v < 0) continue;
      if constexpr (!kFinal) sa_[first + j] = kEmpty;
      if (v > 0) {
        const auto [c, slot] = put_induced<true>(v - 1, chars[j], gathered.tags[j]);
        if constexpr (kNaming) naming.template placed<true>(c, slot);
      }
    }
  });
}

template <class Char, class Index>
template <bool kFinal, bool kPrefetchBuckets>
bool Level<Char, Index>::induce_s_gathered() {
  constexpr bool kNaming = naming(kFinal);
  Naming naming(class_marks_);
  return run_gathered<false>([&](std::size_t first, std::size_t last, const Gathered& gathered) {
    const Char* chars = gathered.chars.get();
    for (std::size_t j = last - first; j-- > 0;) {
      if constexpr (kNaming) naming.pass(first + j + 1);
      if constexpr (kPrefetchBuckets) {
        if (j >= 2 * kPrefetchDistance) prefetch_bucket(chars[j - 2 * kPrefetchDistance]);
      }
      if (j >= kPrefetchDistance) prefetch_slot<false>(chars[j - kPrefetchDistance]);
      const Index q = induced<false>(sa_[first + j]);
      if (q < 0) continue;
      sa_[first + j] = kFinal ? q + 1 : kEmpty;
      const auto [c, slot] = put_induced<false>(q, chars[j], gathered.tags[j]);
      if constexpr (kNaming) naming.template placed<false>(c, slot);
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
        if (ahead >= 0) __builtin_prefetch(&text_[ahead]);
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
  if (static_cast<std::size_t>(alphabet_) > kSmallAlphabet) {
    induce_l<kFinal, true>();
    if (!halted()) induce_s<kFinal, true>();
  } else {
    induce_l<kFinal, false>();
    if (!halted()) induce_s<kFinal, false>();
  }
}

// Sorts the LMS substrings and leaves the LMS positions in that order in
// sa[0 .. count); returns the count.
template <class Char, class Index>
Index Level<Char, Index>::sort_lms_substrings() {
  if constexpr (!kReduced && std::is_same_v<Index, std::int32_t>) {
    const Index count = sort_lms_substrings_directly();
    if (count >= 0) return count;
  }
  if (!clear(sa_, sa_ + n_)) return 0;
  named_ = !kReduced && class_marks_.allocate(static_cast<std::size_t>(n_) + 1);
  bucket_ends();
  for_each_lms([&](Index p) { put<false>(text_[p], p); });
  if (named_) {
    // All the LMS suffixes of one bucket are one class so far: the
    // substrings of one character.
    for (std::size_t c = 0; c < 256; ++c) class_marks_.set(static_cast<std::size_t>(buckets_[c]));
  }
  induce<false>();
  // Compact what is left; position 0, never LMS, may be among it. With the
  // naming, an LMS entry begins a class when any entry after the previous
  // LMS one, itself included, does; its mark moves down with it, onto the
  // mark already read.
  Index count = 0;
  bool begins = true;
  for (Index i = 0; i < n_; ++i) {
    const Index p = sa_[i];
    sa_[count] = p;
    if (named_) {
      begins |= class_marks_.get(static_cast<std::size_t>(i));
      if (p > 0) {
        class_marks_.assign(static_cast<std::size_t>(count), begins);
        begins = false;
      }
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
// by comparison within each. Equal substrings end
// up next to each other, in no particular order, which is all the naming
// needs.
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
  // one at offset 3 form the key. An LMS position is never the last one,
  // which is L-type.
  const auto word_of = [&](std::size_t q) {
    const std::uint64_t key = (is_s(q + 1) ? std::uint64_t{1} << 16 : 0) | pair_at(q + 2) << 7 | pair_at(q + 3) >> 3;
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
    auto sample = try_allocate<std::uint64_t>(kDirectSample, false);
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
  auto bucket_ends = try_allocate<std::uint32_t>(kPairs, true);
  if (!bucket_ends) return -1;
  const auto pair_of = [&](std::size_t q) { return std::size_t{text_[q]} << 8 | text_[q + 1]; };
  for_each_lms([&](Index p) { ++bucket_ends[pair_of(static_cast<std::size_t>(p))]; });
  {
    // Bucket starts for the scatter, ends once it is done.
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < kPairs; ++b) {
      const std::uint32_t size = bucket_ends[b];
      bucket_ends[b] = sum;
      sum += size;
    }
    for_each_lms([&](Index p) {
      const auto q = static_cast<std::size_t>(p);
      words[bucket_ends[pair_of(q)]++] = word_of(q);
    });
  }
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
  for (std::size_t b = 0, from = 0; b < kPairs; from = bucket_ends[b++]) {
    if (b % 256 == 0 && scanned(0)) return static_cast<Index>(count);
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
  {
    Index previous = -1;
    for_each_lms([&](Index p) {
      if (previous >= 0) slots[previous / 2] = p - previous + 1;
      previous = p;
    });
    // The last substring ends with the empty suffix: unlike any other.
    if (previous >= 0) slots[previous / 2] = 0;
  }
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
        __builtin_prefetch(&slots[ahead / 2]);
        __builtin_prefetch(&text_[ahead]);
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
  Index classes = 0;
  if (team_ != nullptr && static_cast<std::size_t>(count) >= kTeamMinimum) {
    // In parts of whole words of the bit vector, so that no two parts
    // write the same word.
    std::array<Index, kMaxNamingParts> part_classes{};
    const std::size_t parts = std::min<std::size_t>(team_->size() * kPartsPerMember, kMaxNamingParts);
    const std::size_t part_len = (static_cast<std::size_t>(count) / parts + 64) / 64 * 64;
    team_->run(parts, [&](std::size_t k) {
      const auto from = static_cast<Index>(std::min(k * part_len, static_cast<std::size_t>(count)));
      const auto to = static_cast<Index>(std::min((k + 1) * part_len, static_cast<std::size_t>(count)));
      part_classes[k] = mark_classes(from, to);
    });
    for (Index c : part_classes) classes += c;
  } else {
    classes = mark_classes(0, count);
  }
  return halted() ? -1 : classes;
}

template <class Char, class Index>
bool Level<Char, Index>::sort_reduced(Index count) {
  // Slot count + p / 2 belongs to LMS position p: LMS positions are at least
  // two apart, so the slots differ, and all lie in sa[count .. n). It holds
  // p's name, and the length of p's substring before that when the classes
  // are found by comparing; the slots of other positions stay empty.
  if (!clear(sa_ + count, sa_ + n_)) return false;
  // The classes of equal substrings, as the ranks (in sorted order) of their
  // first members, with `count` itself marked as well.
  Bits class_starts;
  Index classes = 0;
  if (named_) {
    class_starts = std::move(class_marks_);
    classes = count_classes(class_starts, count);
  } else {
    classes = compare_classes(count, class_starts);
    if (classes < 0) return false;
  }
  class_starts.set(static_cast<std::size_t>(count));

  // Order the LMS suffixes: by their names when those are all different;
  // by doubling when most are, since then only the few classes with more
  // than one member need sorting; otherwise by sorting the string of names
  // the same way as this level, recursively. The name of position p goes
  // into its slot: its substring's class for the recursion, its own rank
  // (from which the doubling takes both its order and its classes)
  // otherwise.
  const bool by_doubling = classes >= count - count / kDoublingDivisor;
  {
    Index name = 0;
    for (Index i = 0; i < count; ++i) {
      if (static_cast<std::size_t>(i) % kCheckEntries == 0 && halted()) return false;
      if (static_cast<std::size_t>(i) + kPrefetchDistance < static_cast<std::size_t>(count)) {
        __builtin_prefetch(&sa_[count + sa_[static_cast<std::size_t>(i) + kPrefetchDistance] / 2], 1);
      }
      if (class_starts.get(static_cast<std::size_t>(i))) name = i;
      sa_[count + sa_[i] / 2] = by_doubling ? i : name;
    }
  }
  Index* reduced = sa_ + n_ - count;
  {
    // Every slot from k - 1 up has been read when it is written.
    Index k = n_;
    for (Index j = n_ - 1; j >= count; --j) {
      const Index v = sa_[j];
      sa_[k - 1] = v;
      k -= v != kEmpty;
    }
  }
  if (classes == count || by_doubling) {
    // The rank of every suffix of the reduced string is at hand: put each
    // LMS position straight at its rank.
    if (classes < count) sort_by_doubling(reduced, count, class_starts);
    if (halted()) return false;
    Index j = 0;
    for_each_lms([&](Index p) {
      if (j + static_cast<Index>(kPrefetchDistance) < count) {
        __builtin_prefetch(&sa_[reduced[j + static_cast<Index>(kPrefetchDistance)]], 1);
      }
      sa_[reduced[j++]] = p;
    });
    return !halted();
  }
  if (halted()) return false;
  Level<Index, Index> next(reduced, count, count, &class_starts, sa_, sa_ + count,
                           static_cast<std::size_t>(n_ - 2 * count), team_, control_);
  if (!next.sort()) return false;

  // Turn the reduced suffix array back into LMS positions.
  {
    Index j = 0;
    for_each_lms([&](Index p) { reduced[j++] = p; });
  }
  for (Index i = 0; i < count; ++i) {
    if (static_cast<std::size_t>(i) % kCheckEntries == 0 && halted()) return false;
    if (static_cast<std::size_t>(i) + kPrefetchDistance < static_cast<std::size_t>(count)) {
      __builtin_prefetch(&reduced[sa_[static_cast<std::size_t>(i) + kPrefetchDistance]]);
    }
    sa_[i] = reduced[sa_[i]];
  }
  return true;
}

// Sorts the suffixes of the string of LMS substrings: given each one's rank
// among the substrings in ranks[0 .. count) and the starts of the classes of
// equal substrings, leaves each one's rank among the suffixes in ranks,
// using sa[0 .. count) as work space.
//
// Prefix doubling: a group is a run of entries whose suffixes are known to
// agree on their first h names, and its number is the index of its last
// entry, so numbers order like the groups. Each pass sorts every group of
// more than one member by the number of the suffix h names further on,
// splits it where that number changes and doubles h. Numbers written during
// a pass may be read by later groups of the same pass: they only refine the
// order the old ones gave. A run of finished entries is kept as one marker,
// minus its length, and skipped in one step.
template <class Char, class Index>
void Level<Char, Index>::sort_by_doubling(Index* ranks, Index count, const Bits& class_starts) {
  Index* order = sa_;     // entry -> suffix, or a finished-run marker
  Index* group = ranks;   // suffix -> its group's number
  const auto alone = [&](Index k) {
    return class_starts.get(static_cast<std::size_t>(k)) && class_starts.get(static_cast<std::size_t>(k) + 1);
  };
  // A class of one is finished from the start, and its member's rank is
  // already its number; only the other classes need their entries and
  // numbers set.
  for (Index j = 0; j < count; ++j) {
    if (static_cast<std::size_t>(j) + kPrefetchDistance < static_cast<std::size_t>(count)) {
      __builtin_prefetch(&order[ranks[static_cast<std::size_t>(j) + kPrefetchDistance]], 1);
    }
    const Index rank = ranks[j];
    if (!alone(rank)) order[rank] = j;
  }
  {
    Index end = count - 1;
    for (Index k = count - 1; k >= 0; --k) {
      if (alone(k)) {
        order[k] = -1;
      } else {
        group[order[k]] = end;
      }
      if (class_starts.get(static_cast<std::size_t>(k))) end = k - 1;
    }
  }

  // Suffixes still in a group with others have at least h more names: a
  // suffix of fewer takes in the last name, which is unique.
  for (Index h = 1;; h *= 2) {
    bool unfinished = false;
    Index run_start = -1;  // first entry of the finished run being passed
    for (Index k = 0; k < count;) {
      if (static_cast<std::size_t>(k) % kCheckEntries == 0 && halted()) return;
      if (k + static_cast<Index>(kPrefetchDistance) < count) {
        const Index ahead = order[k + static_cast<Index>(kPrefetchDistance)];
        if (ahead >= 0) __builtin_prefetch(&group[ahead + h]);
      }
      const Index v = order[k];
      if (v < 0) {
        if (run_start < 0) run_start = k;
        k -= v;
        continue;
      }
      if (run_start >= 0) {
        order[run_start] = run_start - k;
        run_start = -1;
      }
      unfinished = true;
      const Index last = group[v];
      const auto key = [&](Index suffix) { return group[suffix + h]; };
      if (last - k < static_cast<Index>(kSmallGroup)) {
        // Small groups, nearly all of them, sort their keys and suffixes as
        // pairs, so that each key is read once.
        std::pair<Index, Index> pairs[kSmallGroup];
        const Index size = last - k + 1;
        for (Index t = 0; t < size; ++t) pairs[t] = {key(order[k + t]), order[k + t]};
        std::sort(pairs, pairs + size);
        for (Index first = 0; first < size;) {
          Index end = first + 1;
          while (end < size && pairs[end].first == pairs[first].first) ++end;
          for (Index t = first; t < end; ++t) {
            order[k + t] = pairs[t].second;
            group[pairs[t].second] = k + end - 1;
          }
          if (end == first + 1) order[k + first] = -1;
          first = end;
        }
        k = last + 1;
        continue;
      }
      std::sort(order + k, order + last + 1, [&](Index a, Index b) { return key(a) < key(b); });
      // Mark where the key changes, then number the parts; a part of one
      // member is finished.
      for (Index t = last; t > k; --t) {
        if (key(order[t]) != key(order[t - 1])) order[t] = ~order[t];
      }
      for (Index first = k; first <= last;) {
        Index end = first + 1;
        while (end <= last && order[end] >= 0) ++end;
        for (Index t = first; t < end; ++t) {
          const Index suffix = t == first && order[t] < 0 ? ~order[t] : order[t];
          order[t] = suffix;
          group[suffix] = end - 1;
        }
        if (end == first + 1) order[first] = -1;
        if (end <= last) order[end] = ~order[end];
        first = end;
      }
      k = last + 1;
    }
    if (run_start >= 0) order[run_start] = run_start - count;
    if (!unfinished || poll(control_)) break;
  }
}

template <class Char, class Index>
bool Level<Char, Index>::sort() {
  if (n_ == 0) return true;
  if (non_increasing()) {
    // Every suffix is L-type, greater than the one after it.
    for (Index i = 0; i < n_; ++i) sa_[i] = n_ - 1 - i;
    return true;
  }
  if (!types_.allocate(static_cast<std::size_t>(n_))) return false;
  classify();
  if (halted() || !set_up_buckets()) return false;

  const Index count = sort_lms_substrings();
  if (halted() || (count > 0 && !sort_reduced(count))) return false;

  // Place the LMS suffixes, in their order, at the backs of their buckets,
  // and induce everything else from them.
  if (!clear(sa_ + count, sa_ + n_)) return false;
  bucket_ends();
  for (Index i = count - 1; i >= 0; --i) {
    if (static_cast<std::size_t>(i) % kCheckEntries == 0 && halted()) return false;
    if (static_cast<std::size_t>(i) >= kPrefetchDistance) {
      __builtin_prefetch(&text_[sa_[static_cast<std::size_t>(i) - kPrefetchDistance]]);
    }
    const Index p = sa_[i];
    sa_[i] = kEmpty;
    put<false>(text_[p], p);
  }
  induce<true>();
  return !halted();
}

}  // namespace

std::size_t suffix_array_bytes(std::size_t old_size) {
  const std::size_t width = old_size < kNarrowIndexLimit ? sizeof(std::int32_t) : sizeof(std::int64_t);
  if (old_size >= std::numeric_limits<std::size_t>::max() / width) return 0;
  return (old_size + 1) * width;
}

static_assert(kTeamMinimum == kIndexTeamMinimum);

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
