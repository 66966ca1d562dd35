// The induced sort behind build_suffix_array, one level of the problem at a
// time: the class that holds a level, its constants and its small helpers.
// The level's steps are defined in the induced_*.h headers beside this one,
// and all of them are put together in suffix_array.cpp, their only user.
//
//   induced_classify.h  S/L types, LMS positions, bucket bounds
//   induced_scans.h     the two induction scans, alone and with a team
//   induced_parts.h     the top level's scans placed by the team in parts
//   induced_lms.h       sorting and naming the LMS substrings
//   induced_reduce.h    the reduced problem: doubling or recursion
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/control.h"
#include "common/memory.h"
#include "common/platform.h"
#include "common/work_team.h"

namespace bindelta::induced {
// Internal linkage: suffix_array.cpp, the only file that includes these
// headers, gets its own copy, which the compiler may inline as it sees fit.
namespace {

// A plain bit vector.
class Bits {
 public:
  // Room for n bits, all clear; false when the memory cannot be had.
  bool allocate(std::size_t n) {
    words_ = try_make_array<std::uint64_t>(n / 64 + 1, kZeroed);
    return words_ != nullptr;
  }
  bool get(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void assign(std::size_t i, bool value) {
    const std::uint64_t mask = std::uint64_t{1} << (i % 64);
    words_[i / 64] = (words_[i / 64] & ~mask) | (value ? mask : 0);
  }
  // The highest set bit at or below i, or 0 when there is none.
  std::size_t last_set_up_to(std::size_t i) const {
    std::size_t w = i / 64;
    std::uint64_t word = words_[w] & (~std::uint64_t{0} >> (63 - i % 64));
    while (word == 0) {
      if (w == 0) return 0;
      word = words_[--w];
    }
    return w * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(word));
  }
  // The lowest set bit at or above i, of which there must be one.
  std::size_t first_set_from(std::size_t i) const {
    std::size_t w = i / 64;
    std::uint64_t word = words_[w] & (~std::uint64_t{0} << (i % 64));
    while (word == 0) word = words_[++w];
    return w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
  }
  std::uint64_t* words() { return words_.get(); }
  const std::uint64_t* words() const { return words_.get(); }

 private:
  std::unique_ptr<std::uint64_t[]> words_;
};

// How far ahead the scans prefetch, in entries: the character an entry will
// need twice this far ahead. Prefetching the bucket pointer and the slot it
// points to as well, in further steps, made the scans below the top a fifth
// slower.
constexpr std::size_t kPrefetchDistance = 64;

// With a team, the induction scans go through the array in blocks of this
// many entries (see induce_l_gathered).
constexpr std::size_t kScanBlock = std::size_t{1} << 15;
// Levels shorter than this are sorted by one thread.
constexpr std::size_t kTeamMinimum = 4 * kScanBlock;
// Below the top, the scans' text reads are gathered ahead by a team only
// when it has at least this many threads: a single helper gathers a block
// no faster than the scan places the one before, so the buffers only add
// work.
constexpr unsigned kScanTeamMinimum = 3;
// The parts each member of a team gets of one job, about.
constexpr std::size_t kPartsPerMember = 4;
// The top level's scans place a run of filled entries in parts when it has
// at least kPartsMinimum entries, and take at most kPartsRun at once; each
// member of the team gets two parts of a run.
constexpr std::size_t kPartsMinimum = std::size_t{1} << 13;
constexpr std::size_t kPartsRun = std::size_t{1} << 17;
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
        name_by_scans_(!kReduced && team_ == nullptr),
        control_(control) {}

  // false when work space could not be had or the control was stopped; the
  // array's content is unspecified then.
  bool sort();

 private:
  // Calls f(p) for every LMS position p, in increasing order, unless the
  // control is stopped meanwhile.
  template <class F>
  void for_each_lms(F f) const;
  // The same for the positions of LMS words first_word .. end_word - 1
  // (positions 64 first_word .. 64 end_word - 1).
  template <class F>
  void for_each_lms_in(std::size_t first_word, std::size_t end_word, F f) const;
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

  // Whether no character is smaller than the one after it.
  bool non_increasing() const;
  void classify();
  // Sets the type bits of positions from .. to - 1 one at a time, from
  // whether position `to` is S-type, and returns whether `from` is; `from`
  // begins a word, and `to` ends one unless it is n - 1.
  bool classify_one_by_one(std::uint64_t* words, std::size_t from, std::size_t to, bool s) const;
  // classify() at the top: bytes, compared 64 at a time.
  void classify_bytes(std::uint64_t* words, std::size_t n) const;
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
  Index tag_l(Index q, Char c) const { return tagged<true>(text_, q, c); }
  Index tag_s(Index q, Char c) const { return tagged<false>(text_, q, c); }
  // The same from the text given (kLType: q is L-type). Without a branch:
  // on text like random bytes the comparison goes either way as often, and
  // mispredicting it cost more than the arithmetic (~q is q ^ -1).
  template <bool kLType>
  static Index tagged(const Char* text, Index q, Char c) {
    const bool inside = q > 0;
    const Char before = text[q - static_cast<Index>(inside)];
    const bool s_type_before = kLType ? before < c : before <= c;
    return q ^ -static_cast<Index>(inside & s_type_before);
  }
  template <bool kFinal, bool kNaming>
  void induce_l();
  template <bool kFinal, bool kNaming>
  void induce_s();
  // What a team gathered for one block of a scan, by offset in the block.
  struct Gathered {
    std::unique_ptr<Char[]> chars;
    std::unique_ptr<Index[]> tags;
    bool allocate() {
      chars = try_make_array<Char>(kScanBlock);
      tags = try_make_array<Index>(kScanBlock);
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
    return tagged<kLeft>(text_, q, text_[q]);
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
  template <bool kLeft>
  void put_induced(Index q, Char gathered_char, Index gathered_tag) {
    if ((gathered_tag < 0 ? ~gathered_tag : gathered_tag) == q) {
      put<kLeft, true>(gathered_char, gathered_tag);
    } else {
      put<kLeft, true>(text_[q], tag<kLeft>(q));
    }
  }

  // Naming by induction. While the top level sorts its LMS substrings by
  // the two scans on one thread (name_by_scans_), they also work out which
  // entries hold equal substrings (from each entry to the next LMS
  // position): `class_marks_` has bit i set when entry i begins a class,
  // one that differs from the entry before it.
  // Two entries placed one after the other into a bucket are equal exactly
  // when the entries they were induced from are. So each scan counts the
  // classes it has passed (`passed`), and each bucket remembers the count at
  // its latest placement: a new count marks a new class. The left-to-right
  // scan marks a slot against the one before it; the right-to-left scan,
  // which fills its buckets backwards, marks the slot after the one it
  // fills. What the second scan passes without placing keeps its marks from
  // the first (the L-type entries, the starts of the S-type parts of the
  // buckets). naming(final) tells whether a scan may name at all.
  static constexpr bool naming(bool final) { return !final && !kReduced; }
  // Marks the slot each of the 256 bucket pointers is at as beginning a
  // class.
  void mark_bucket_pointers() {
    for (std::size_t c = 0; c < 256; ++c) class_marks_.set(static_cast<std::size_t>(buckets_[c]));
  }
  // Calls f(part, from, to) over [0, count) cut into parts of whole words of
  // a bit vector (so that no two parts write the same word), at most
  // kMaxNamingParts of them, on the team when there is one and count is
  // large enough, else once for all of it.
  template <class F>
  void in_word_parts(std::size_t count, const F& f) {
    if (team_ == nullptr || count < kTeamMinimum) {
      f(0, 0, count);
      return;
    }
    const std::size_t parts = std::min<std::size_t>(team_->size() * kPartsPerMember, kMaxNamingParts);
    const std::size_t part_len = (count / parts + 64) / 64 * 64;
    team_->run(parts, [&](std::size_t k) { f(k, std::min(k * part_len, count), std::min((k + 1) * part_len, count)); });
  }
  // The parts the LMS positions are split into with lms_in_parts: one a
  // member of the team, or one without it.
  std::size_t lms_parts() const {
    return team_ == nullptr ? 1 : std::min<std::size_t>(team_->size(), kMaxNamingParts);
  }
  // Calls f(k, p) for every LMS position p, in increasing order within each
  // of `parts` (at most lms_parts()) parts of whole LMS words of the text,
  // part k on a member of the team; stops early as for_each_lms does.
  template <class F>
  void lms_in_parts(std::size_t parts, const F& f) {
    const std::size_t words = (static_cast<std::size_t>(n_) + 63) / 64;
    const auto part = [&](std::size_t k) {
      for_each_lms_in(words * k / parts, words * (k + 1) / parts, [&](Index p) { f(k, p); });
    };
    if (parts == 1) {
      part(0);
    } else {
      team_->run(parts, part);
    }
  }
  // The LMS positions of each byte in each of `parts` parts of the text, as
  // lms_in_parts splits it; at the top.
  std::array<std::array<Index, 256>, kMaxNamingParts> lms_byte_counts(std::size_t parts) {
    std::array<std::array<Index, 256>, kMaxNamingParts> counts{};
    lms_in_parts(parts, [&](std::size_t k, Index p) { ++counts[k][text_[p]]; });
    return counts;
  }
  // Moves the entries of a[0 .. len) that keep(entry) accepts, in their
  // order, to the front of it (kToEnd: to its end) and returns how many
  // there are; what is left behind is unspecified. In parts on the team:
  // each part to its own front (end) first, every slot written there having
  // been read, then the parts one after another.
  template <bool kToEnd, class Keep>
  std::size_t compact(Index* a, std::size_t len, const Keep& keep) {
    std::array<std::size_t, kMaxNamingParts> firsts{};  // what each part kept
    std::array<std::size_t, kMaxNamingParts> sizes{};
    in_word_parts(len, [&](std::size_t k, std::size_t from, std::size_t to) {
      std::size_t at = kToEnd ? to : from;
      if constexpr (kToEnd) {
        for (std::size_t j = to; j-- > from;) {
          const Index v = a[j];
          a[at - 1] = v;
          at -= keep(v);
        }
        firsts[k] = at;
        sizes[k] = to - at;
      } else {
        for (std::size_t i = from; i < to; ++i) {
          const Index v = a[i];
          a[at] = v;
          at += keep(v);
        }
        firsts[k] = from;
        sizes[k] = at - from;
      }
    });
    // Toward the front the parts move down, first to last; toward the end
    // up, last to first: each onto slots whose entries have moved already.
    std::size_t kept = 0;
    for (std::size_t j = 0; j < kMaxNamingParts; ++j) {
      const std::size_t k = kToEnd ? kMaxNamingParts - 1 - j : j;
      const std::size_t to = kToEnd ? len - kept - sizes[k] : kept;
      if (sizes[k] != 0 && firsts[k] != to) std::memmove(a + to, a + firsts[k], sizes[k] * sizeof(Index));
      kept += sizes[k];
    }
    return kept;
  }
  // The buckets' latest counts, local to the scan, which keeps its count of
  // classes passed (`passed`) in a variable of its own: in the object, beside
  // the array of counts, the compiler kept it in memory and reloaded it for
  // every entry.
  struct Naming {
    std::uint64_t* marks;
    std::array<Index, 256> last;
    explicit Naming(Bits& bits) : marks(bits.words()) { last.fill(-1); }
    // Passes entry i.
    void pass(std::size_t i, Index& passed) const {
      passed += static_cast<Index>((marks[i / 64] >> (i % 64)) & 1);
    }
    // After placing character c at `slot`.
    template <bool kLeft>
    void placed(Char c, std::size_t slot, Index passed) {
      Index& latest = last[static_cast<std::size_t>(c)];
      const bool differs = latest != passed;
      latest = passed;
      if constexpr (!kLeft) ++slot;
      const std::uint64_t mask = std::uint64_t{1} << (slot % 64);
      std::uint64_t& word = marks[slot / 64];
      word = kLeft ? word | (differs ? mask : 0) : (word & ~mask) | (differs ? mask : 0);
    }
  };
  template <bool kFinal>
  bool induce_l_gathered();
  template <bool kFinal>
  bool induce_s_gathered();
  // A scan of the top level placed by the team in parts (induced_parts.h).
  template <bool kLeft, bool kFinal>
  bool induce_in_parts();
  // Both scans; the ones that sort the LMS substrings at the top also name
  // them unless name_by_scans_ says otherwise.
  template <bool kFinal>
  void induce();
  template <bool kFinal, bool kNaming>
  void induce_scans();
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
  // Sets [from, to) to kEmpty, with the team when there is one, in pieces
  // between which it looks at the control (the first touch of fresh pages
  // is slow, and the team takes its faults side by side); false when
  // stopped.
  bool clear(Index* from, Index* to) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    in_word_parts(static_cast<std::size_t>(to - from), [&](std::size_t, std::size_t a, std::size_t b) {
      for (Index* piece = from + a; piece < from + b && !halted();) {
        Index* const end = from + b - piece > static_cast<std::ptrdiff_t>(kPiece) ? piece + kPiece : from + b;
        std::fill(piece, end, kEmpty);
        piece = end;
      }
    });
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
  // Whether the top level's scans name its LMS substrings as they sort
  // them (see Naming): alone. A team places in parts for them instead
  // (induced_parts.h), and compares the substrings afterwards.
  bool name_by_scans_;
  // Whether class_marks_ holds the classes of the sorted LMS substrings:
  // named by the scans or by the direct sort.
  bool classes_marked_ = false;
  Control* control_;
  std::uint64_t scanned_ = 0;

  Bits types_;  // set for S-type positions
  Index* buckets_ = nullptr;  // the moving bucket pointers of a scan
  std::unique_ptr<Index[]> own_buckets_;
  Index counts_[256];  // at the top only
  Index small_buckets_[256];
  // See Naming; n + 1 bits, all clear at first, at the top only. The top
  // level's LMS substrings always get their classes from these marks
  // (induced or direct); only the levels below compare substrings.
  Bits class_marks_;
};

}  // namespace
}  // namespace bindelta::induced
