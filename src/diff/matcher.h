// The search of the suffix array for the new data's positions.
//
// A `Matcher` answers, for a position of the new data, which old position
// shares a long prefix with the new data from there on (`Match`): a binary
// search of the suffix array whose top levels come from a `ProbeTree` and
// whose comparisons step over long runs of one byte value (`RunIndex`) and
// long stretches that repeat with a short period (`PeriodIndex`). It
// only reads what it is given, all of which the caller keeps alive, so any
// number of threads may use one matcher at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/bytes.h"
#include "common/platform.h"
#include "diff/scan_progress.h"
#include "diff/period_index.h"
#include "diff/probe_tree.h"
#include "diff/run_index.h"

namespace bindelta {

struct Match {
  std::int64_t pos = 0;
  std::int64_t len = 0;

  friend bool operator==(const Match&, const Match&) = default;
};

// A binary search of `suffix_array` (of `old_data`) for `query`, without a
// probe tree or run indexes. Equality over the compared bytes moves the
// window towards smaller suffixes, so this is a long match, not always the
// longest; of the two candidates left at the end, a tie in length goes to
// the later one. Both widths of array give the same result, and so does a
// `Matcher` with a probe tree and run indexes.
Match find_match(std::span<const std::int64_t> suffix_array, ByteSpan old_data, ByteSpan query);
Match find_match(std::span<const std::int32_t> suffix_array, ByteSpan old_data, ByteSpan query);

// The number of equal leading bytes of `a` and `b`.
std::int64_t common_prefix_len(ByteSpan a, ByteSpan b);

// The search of the suffix array for one query at a time. The query is the
// new data from some position to its end; `new_runs` and `new_periods`
// index the runs and the periodic stretches of the new data (positions
// relative to its start), and any index may be null.
template <class Index>
class Matcher {
 public:
  //
  // `pager`, when given, is told which new data each search is about to
  // read (ScanProgress::need), from the searching thread.
  Matcher(std::span<const Index> suffix_array, ByteSpan old_data, const RunIndex* old_runs,
          ByteSpan new_data, const RunIndex* new_runs, const ProbeTree<Index>* tree,
          const PeriodIndex* old_periods = nullptr, const PeriodIndex* new_periods = nullptr,
          ScanProgress* pager = nullptr)
      : sa_(suffix_array.data()),
        old_(old_data.data()),
        n_(static_cast<std::int64_t>(old_data.size())),
        new_(new_data.data()),
        m_(static_cast<std::int64_t>(new_data.size())),
        old_runs_(old_runs != nullptr && !old_runs->empty() ? old_runs : nullptr),
        new_runs_(new_runs != nullptr && !new_runs->empty() ? new_runs : nullptr),
        tree_(tree),
        tree_size_(tree != nullptr ? tree->size() : 0),
        old_periods_(old_periods != nullptr && !old_periods->empty() ? old_periods : nullptr),
        new_periods_(new_periods != nullptr && !new_periods->empty() ? new_periods : nullptr),
        pager_(pager) {}

  // The most queries find_batch runs side by side.
  static constexpr std::size_t kMaxBatch = 16;

  // The binary search over the whole array, entry 0 (the empty suffix)
  // included, for the new data from `scan` on. A probe at entry p compares
  // old[p ..] with the query over k = min(n - p, query length) bytes, as
  // memcmp would: smaller moves the window up (keeping the probed entry),
  // greater or equal (one a prefix of the other included) moves it down
  // (keeping it too). Of the one or two entries left, the longer match
  // wins, a tie going to the later entry.
  Match find(std::int64_t scan) const {
    Match match;
    find_batch(scan, 1, &match);
    return match;
  }

  // The searches for the `count` (at most kMaxBatch) queries from `scan` on
  // into out[0 .. count), run side by side: every round takes each search
  // one probe further, so the memory the probes need is fetched for all of
  // them before any of them waits for it.
  //
  // Each probe skips the bytes it is known to share with the query: both
  // ends of the window share their common prefix with the query, and so
  // does every suffix sorted between them, so a probe starts comparing at
  // the shorter of the two ends' common prefixes.
  void find_batch(std::int64_t scan, std::size_t count, Match* out) const {
    struct Search {
      std::int64_t b;
      std::int64_t len;
      // Exact for entry b: it starts as the empty suffix, and every later b
      // was probed. For entry b + len - 1 a lower bound until a probe sets
      // it.
      std::int64_t lcp_lo;
      std::int64_t lcp_hi;
      bool hi_known;
      std::size_t node;        // the window's node in the tree, if below tree_size_
      std::uint64_t key;       // the query's first 8 bytes
      std::int64_t probe;      // the suffix probed this round, below the tree
      bool fetched;            // the window's entries have been fetched
    };
    Search searches[kMaxBatch];
    // The new data below `ready` is present; the comparisons ask for more
    // as they get there.
    std::int64_t ready = m_;
    if (pager_ != nullptr) {
      ready = std::min(m_, scan + static_cast<std::int64_t>(count) + kNewDataReadAhead);
      pager_->need(static_cast<std::size_t>(scan), static_cast<std::size_t>(ready));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t query = scan + static_cast<std::int64_t>(i);
      searches[i] = {0, n_ + 1, 0, 0, false, 1, prefix_key(new_, query, m_), 0, false};
    }
    for (;;) {
      bool running = false;
      for (std::size_t i = 0; i < count; ++i) {
        Search& s = searches[i];
        if (s.len < 3) continue;
        running = true;
        if (s.node < tree_size_) {
          prefetch(tree_->grandchildren(s.node));
        } else {
          const std::int64_t mid = (s.len - 1) / 2;
          const std::int64_t skip = std::min(s.lcp_lo, s.lcp_hi);
          s.probe = sa_[s.b + mid];
          prefetch(old_ + s.probe + skip);
          if (s.len <= kFetchedWindow) {
            if (!s.fetched) {
              fetch_entries(s.b, s.len);
              s.fetched = true;
            }
            // The window's entries are at hand: fetch the suffix the next
            // probe compares, whichever way this one goes.
            fetch_probe(s.b + mid, s.len - mid, skip);
            fetch_probe(s.b, mid + 1, skip);
          }
        }
      }
      if (!running) break;
      for (std::size_t i = 0; i < count; ++i) {
        Search& s = searches[i];
        if (s.len < 3) continue;
        const std::int64_t query = scan + static_cast<std::int64_t>(i);
        const std::int64_t mid = (s.len - 1) / 2;
        const std::int64_t skip = std::min(s.lcp_lo, s.lcp_hi);
        // The decisions below are as likely one way as the other, so they
        // are computed rather than branched on where that is easy. A probe
        // never reads past its k bytes: p is below n (entry 0, the empty
        // suffix, is never probed) and so is the query's start below m.
        bool less;
        std::int64_t common;
        if (s.node < tree_size_) {
          const auto& node = (*tree_)[s.node];
          const std::int64_t k = std::min(n_ - node.pos, m_ - query);
          const std::uint64_t diff = node.key ^ s.key;
          // The first min(k, 8) bytes decide unless they are all equal and
          // more bytes are compared.
          const std::int64_t first_diff = diff == 0 ? 8 : std::countl_zero(diff) / 8;
          if (first_diff < 8 || k <= 8) [[likely]] {
            common = std::min(first_diff, k);
            less = (first_diff < k) & (node.key < s.key);
          } else {
            common = lcp(node.pos, query, std::max<std::int64_t>(skip, 8), k, ready);
            // Only a byte inside both k-byte ranges is read: with k == 0
            // (an empty query) there is none.
            less = common < k && old_[node.pos + common] < new_[query + common];
          }
          s.node = 2 * s.node + (less ? 1 : 0);
        } else {
          const std::int64_t p = s.probe;
          const std::int64_t k = std::min(n_ - p, m_ - query);
          common = lcp(p, query, skip, k, ready);
          less = common < k && old_[p + common] < new_[query + common];
        }
        s.b += less ? mid : 0;
        s.len = less ? s.len - mid : mid + 1;
        s.lcp_lo = less ? common : s.lcp_lo;
        s.lcp_hi = less ? s.lcp_hi : common;
        s.hi_known |= !less;
        if (s.len >= 3 && s.node >= tree_size_) prefetch(&sa_[s.b + (s.len - 1) / 2]);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Search& s = searches[i];
      const std::int64_t query = scan + static_cast<std::int64_t>(i);
      const std::int64_t first = sa_[s.b];
      const std::int64_t x = s.lcp_lo;
      if (s.len == 1) {
        out[i] = {first, x};
        continue;
      }
      const std::int64_t last = sa_[s.b + s.len - 1];
      const std::int64_t y =
          s.hi_known ? s.lcp_hi : lcp(last, query, s.lcp_hi, std::min(n_ - last, m_ - query), ready);
      out[i] = x > y ? Match{first, x} : Match{last, y};
    }
  }

 private:
  // Windows of at most this many entries take few cache lines: once a
  // search's window is this narrow, all its entries are fetched at once.
  static constexpr std::int64_t kFetchedWindow = 256 / sizeof(Index);

  void fetch_entries(std::int64_t b, std::int64_t len) const {
    const auto first = reinterpret_cast<std::uintptr_t>(sa_ + b) / 64 * 64;
    const auto last = reinterpret_cast<std::uintptr_t>(sa_ + b + len - 1);
    for (std::uintptr_t line = first; line <= last; line += 64) prefetch(reinterpret_cast<const void*>(line));
  }

  // Fetches where the probe of the window [b, b + len) starts comparing.
  void fetch_probe(std::int64_t b, std::int64_t len, std::int64_t skip) const {
    if (len >= 3) prefetch(old_ + sa_[b + (len - 1) / 2] + skip);
  }

  // The length of the common prefix of old[p ..] and new[s ..] over at most
  // `limit` bytes, given that the first `known` bytes agree. The new data
  // below `ready` is present; a comparison that gets there asks for more
  // and moves `ready` on.
  std::int64_t lcp(std::int64_t p, std::int64_t s, std::int64_t known, std::int64_t limit,
                   std::int64_t& ready) const {
    std::int64_t j = known;
    std::int64_t next_run_check = j + kFirstRunCheck;
    for (;;) {
      const std::int64_t stop = std::min(limit, ready - s);
      j = lcp_within(p, s, j, stop, next_run_check);
      if (j < stop || stop == limit) return j;
      ready = std::min(m_, s + j + kNewDataReadAhead);
      pager_->need(static_cast<std::size_t>(s + j), static_cast<std::size_t>(ready));
    }
  }

  // lcp up to `limit`. Once a word of one repeated byte has matched, the
  // runs the two sides sit in are looked up and stepped over; a lookup that
  // finds no recorded run is not repeated for the next kMinRun bytes. Once
  // another word has matched, the periodic stretches are looked up the same
  // way.
  //
  // Past the first kFirstRunCheck bytes, the comparison goes kChunk bytes
  // at a time (memcmp, which compares with the widest registers there
  // are) and word by word only through a chunk that differs.
  std::int64_t lcp_within(std::int64_t p, std::int64_t s, std::int64_t j, std::int64_t limit,
                          std::int64_t& next_run_check) const {
    const std::uint8_t* a = old_ + p;
    const std::uint8_t* q = new_ + s;
    // Word by word up to here, then a chunk at a time.
    std::int64_t words_to = std::min(limit, j + kFirstRunCheck);
    for (;;) {
      while (words_to - j >= 8) {
        const std::uint64_t word = load_le64(a + j);
        const std::uint64_t diff = word ^ load_le64(q + j);
        if (diff != 0) return j + std::countr_zero(diff) / 8;
        j += 8;
        if (j >= next_run_check) j = stepped_over(p, s, j, limit, word, next_run_check);
      }
      if (limit - j < 8) break;
      if (limit - j < kChunk) {
        words_to = limit;
      } else if (std::memcmp(a + j, q + j, kChunk) == 0) {
        j += kChunk;
        if (j >= next_run_check) j = stepped_over(p, s, j, limit, load_le64(a + j - 8), next_run_check);
        words_to = j;
      } else {
        // The difference lies in this chunk.
        words_to = j + kChunk;
      }
    }
    while (j < limit && a[j] == q[j]) ++j;
    return j;
  }

  // The j past a run or a periodic stretch that old[p + j ..] and
  // new[s + j ..] both sit in, after the matched `word` just before j; a
  // lookup pushes `next_run_check` on.
  std::int64_t stepped_over(std::int64_t p, std::int64_t s, std::int64_t j, std::int64_t limit, std::uint64_t word,
                            std::int64_t& next_run_check) const {
    if (word == (word & 0xFF) * 0x0101010101010101 && old_runs_ != nullptr && new_runs_ != nullptr) {
      next_run_check = j + static_cast<std::int64_t>(RunIndex::kMinRun);
      if (j < limit && old_[p + j] == new_[s + j]) {
        const auto skip = static_cast<std::int64_t>(std::min(old_runs_->run_from(static_cast<std::size_t>(p + j)),
                                                             new_runs_->run_from(static_cast<std::size_t>(s + j))));
        return std::min(limit, j + skip);
      }
    } else if (old_periods_ != nullptr && new_periods_ != nullptr) {
      next_run_check = j + static_cast<std::int64_t>(RunIndex::kMinRun);
      return periodic_skip(p, s, j, limit);
    }
    return j;
  }

  // Where old[p + j ..] and new[s + j ..] both lie in a periodic stretch of
  // the same period and agree over its first period of bytes, they agree
  // up to the end of the shorter stretch: the j past that, at most `limit`;
  // `j` itself otherwise.
  std::int64_t periodic_skip(std::int64_t p, std::int64_t s, std::int64_t j, std::int64_t limit) const {
    const PeriodIndex::Stretch old_stretch = old_periods_->at(static_cast<std::size_t>(p + j));
    if (old_stretch.period == 0) return j;
    const PeriodIndex::Stretch new_stretch = new_periods_->at(static_cast<std::size_t>(s + j));
    const auto period = static_cast<std::int64_t>(old_stretch.period);
    if (new_stretch.period != old_stretch.period || limit - j < period) return j;
    for (std::int64_t i = j; i < j + period; ++i) {
      if (old_[p + i] != new_[s + i]) return j;
    }
    const auto skip = static_cast<std::int64_t>(std::min(old_stretch.end - static_cast<std::size_t>(p + j),
                                                         new_stretch.end - static_cast<std::size_t>(s + j)));
    return std::min(limit, j + skip);
  }

  // How many bytes a long comparison takes at a time.
  static constexpr std::int64_t kChunk = 256;

  // How many bytes a comparison goes before it first looks for runs.
  static constexpr std::int64_t kFirstRunCheck = 64;

  const Index* sa_;
  const std::uint8_t* old_;
  std::int64_t n_;
  const std::uint8_t* new_;
  std::int64_t m_;
  const RunIndex* old_runs_;
  const RunIndex* new_runs_;
  const ProbeTree<Index>* tree_;
  std::size_t tree_size_;
  const PeriodIndex* old_periods_;
  const PeriodIndex* new_periods_;
  ScanProgress* pager_;
};

}  // namespace bindelta
