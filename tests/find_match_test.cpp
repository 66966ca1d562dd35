// The search of the suffix array: the window rules on worked cases, and the
// matcher the diff really uses (probe tree, run and period indexes included, queries
// batched as the diff batches them) against a plain binary search
// (support/reference.h) on random and structured data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "diff/matcher.h"
#include "diff/period_index.h"
#include "diff/probe_tree.h"
#include "diff/run_index.h"
#include "support/bytes.h"
#include "support/random.h"
#include "support/reference.h"
#include "support/suffix_sort.h"

namespace bindelta {

// Found by argument-dependent lookup, so it lives beside Match.
void PrintTo(const Match& m, std::ostream* os) { *os << "(" << m.pos << ", " << m.len << ")"; }

namespace {

using namespace testing_support;

TEST(FindMatch, WindowRules) {
  struct Case {
    const char* name;
    Bytes old_data;
    Bytes query;
    Match expected;
  };
  const Case cases[] = {
      {"empty old data", {}, bytes_of("abc"), {0, 0}},
      {"empty query", bytes_of("abc"), {}, {0, 0}},
      // Equality moves the window down: the short suffix "a" wins over the
      // longer ones that share more.
      {"four 0x61", bytes_of("aaaa"), bytes_of("aaaa"), {3, 1}},
      {"prefix suffix stops the search", bytes_of("abxab"), bytes_of("abxab"), {3, 2}},
      {"tie goes to the later entry", bytes_of("ab"), bytes_of("c"), {1, 0}},
      // A window of 4 probes its entry 1, here "a", which is equal over one
      // byte; probing entry 2 ("aa") would end at position 0.
      {"even window probes below the middle", bytes_of("aaa"), bytes_of("ab"), {2, 1}},
      {"plain hit", bytes_of("0123456789"), bytes_of("456x"), {4, 3}},
      {"unsigned order", Bytes{0x7F, 0x80, 0x81}, Bytes{0x80, 0x81, 0x00}, {1, 2}},
  };
  for (const Case& c : cases) {
    const auto I = suffix_sort(c.old_data);
    EXPECT_EQ(find_match(I, c.old_data, c.query), c.expected) << c.name;
  }
}

TEST(CommonPrefixLen, StopsAtFirstDifferenceOrShorterEnd) {
  EXPECT_EQ(common_prefix_len(bytes_of(""), bytes_of("abc")), 0);
  EXPECT_EQ(common_prefix_len(bytes_of("abc"), bytes_of("abd")), 2);
  EXPECT_EQ(common_prefix_len(bytes_of("ab"), bytes_of("abc")), 2);
  EXPECT_EQ(common_prefix_len(bytes_of("abc"), bytes_of("abc")), 3);
}

// New data for the matcher to search: pieces of the old data (some with a
// byte changed, some run past its end), random pieces, and long zero runs,
// which the run indexes step over.
Bytes new_data_for(Rng& rng, const Bytes& old_data, unsigned alphabet, std::size_t len) {
  Bytes d;
  const std::size_t n = old_data.size();
  while (d.size() < len) {
    switch (rng.below(4)) {
      case 0: {
        const Bytes piece = random_bytes(rng, rng.below(40), alphabet);
        d.insert(d.end(), piece.begin(), piece.end());
        break;
      }
      case 1: case 2: {
        const std::size_t at = n == 0 ? 0 : rng.below(n);
        const std::size_t piece = std::min<std::size_t>(n - at, rng.below(3000));
        const std::size_t start = d.size();
        d.insert(d.end(), old_data.begin() + static_cast<std::ptrdiff_t>(at),
                 old_data.begin() + static_cast<std::ptrdiff_t>(at + piece));
        if (piece > 0 && rng.below(2) == 0) d[start + rng.below(piece)] ^= 1;
        break;
      }
      default:
        d.insert(d.end(), 600 + rng.below(2400), 0);
    }
  }
  return d;
}

// Every position of `new_data`, one by one and in batches of every size the
// matcher takes, against the plain binary search.
template <class Index>
void expect_matcher_agrees(const Bytes& old_data, const Bytes& new_data, const std::vector<std::int64_t>& sa64,
                           int tree_levels) {
  const std::vector<Index> sa(sa64.begin(), sa64.end());
  RunIndex old_runs;
  RunIndex new_runs;
  ASSERT_TRUE(old_runs.build(old_data));
  ASSERT_TRUE(new_runs.build(new_data));
  PeriodIndex old_periods;
  PeriodIndex new_periods;
  ASSERT_TRUE(old_periods.build(old_data));
  ASSERT_TRUE(new_periods.build(new_data));
  ProbeTree<Index> tree;
  tree.build(sa, old_data, tree_levels);
  const Matcher<Index> matcher(sa, old_data, &old_runs, new_data, &new_runs, &tree, &old_periods, &new_periods);
  const auto m = static_cast<std::int64_t>(new_data.size());
  Match batch[Matcher<Index>::kMaxBatch];
  for (std::int64_t scan = 0; scan < m;) {
    const std::size_t count = std::min<std::size_t>(1 + static_cast<std::size_t>(scan) % Matcher<Index>::kMaxBatch,
                                                    static_cast<std::size_t>(m - scan));
    matcher.find_batch(scan, count, batch);
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t q = scan + static_cast<std::int64_t>(i);
      const Match expected =
          reference_find_match(sa64, old_data, ByteSpan(new_data).subspan(static_cast<std::size_t>(q)));
      ASSERT_EQ(batch[i], expected) << "position " << q << " in a batch of " << count << ", "
                                    << sizeof(Index) * 8 << "-bit entries, tree of " << tree.size() << " nodes";
      if (i == 0) {
        ASSERT_EQ(matcher.find(q), expected) << "position " << q << " alone";
      }
    }
    scan += static_cast<std::int64_t>(count);
  }
}

TEST(FindMatch, MatcherAgreesWithPlainBinarySearch) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    const unsigned alphabet = std::vector<unsigned>{2, 4, 256}[seed % 3];
    Bytes old_data = random_bytes(rng, rng.below(6000), alphabet);
    if (seed % 4 == 0) old_data.insert(old_data.begin() + static_cast<std::ptrdiff_t>(old_data.size() / 2), 3000, 0);
    if (seed % 5 == 0) old_data = concat({old_data, old_data, old_data});
    const Bytes new_data = new_data_for(rng, old_data, alphabet, 4000);
    const std::vector<std::int64_t> sa = suffix_sort(old_data);
    // No tree, a shallow one, and the deepest the old data allows.
    for (int levels : {0, 3, 20}) {
      expect_matcher_agrees<std::int32_t>(old_data, new_data, sa, levels);
      expect_matcher_agrees<std::int64_t>(old_data, new_data, sa, levels);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// Old data long enough for a tree of many levels, with runs of one value
// that both sides share.
TEST(FindMatch, MatcherAgreesOnLongerOldData) {
  Rng rng(77);
  Bytes old_data = random_bytes(rng, 1 << 18, 4);
  old_data.insert(old_data.begin() + 1000, 20000, 0);
  old_data.insert(old_data.begin() + 100000, 5000, 0xFF);
  const Bytes new_data = new_data_for(rng, old_data, 4, 30000);
  const std::vector<std::int64_t> sa = suffix_sort(old_data);
  expect_matcher_agrees<std::int32_t>(old_data, new_data, sa, 20);
}

Bytes periodic_bytes(Rng& rng, std::size_t period, std::size_t len) {
  const Bytes unit = random_bytes(rng, period, 256);
  Bytes d(len);
  for (std::size_t i = 0; i < len; ++i) d[i] = unit[i % period];
  return d;
}

// Periodic old and new data, where the comparisons step over stretches of
// the same period: the same stretch on both sides, one side shorter or
// shifted, a period of one side against a multiple of it on the other,
// edits inside the stretches, and stretches of two periods back to back.
TEST(FindMatch, MatcherAgreesOnPeriodicData) {
  for (std::size_t period : {2, 3, 4, 5, 8, 13, 16}) {
    SCOPED_TRACE("period " + std::to_string(period));
    Rng rng(500 + period);
    const Bytes unit_data = periodic_bytes(rng, period, 9000);
    Bytes old_data = concat({unit_data, periodic_bytes(rng, period + 1, 3000)});
    old_data[4000] ^= 0x5A;
    const auto slice = [](const Bytes& d, std::size_t from, std::size_t to) {
      return Bytes(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // The unit twice over is a stretch of period 2 * period whose smallest
    // period is still `period`; a unit of twice the length is not.
    const Bytes new_data = concat({slice(unit_data, 3, 6000), Bytes{0xAA, 0xBB}, slice(unit_data, 0, 5000),
                                   periodic_bytes(rng, 2 * period, 2000), slice(old_data, 8000, 12000),
                                   slice(unit_data, 1, 1400)});
    const std::vector<std::int64_t> sa = suffix_sort(old_data);
    expect_matcher_agrees<std::int32_t>(old_data, new_data, sa, 20);
    expect_matcher_agrees<std::int64_t>(old_data, new_data, sa, 0);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// What the period index records: every position it answers for lies in a
// stretch that repeats with the period it gives up to the end it gives, and
// that end is where the repetition stops; every position well inside a
// periodic stretch of 2 to 16 bytes is answered for, with its smallest
// period; runs of one value are not recorded.
TEST(PeriodIndex, RecordsEachStretchWithItsSmallestPeriod) {
  Rng rng(600);
  struct Piece {
    std::size_t period;  // 0: random bytes
    std::size_t len;
  };
  const Piece pieces[] = {{0, 700},  {2, 3000}, {3, 1500},  {0, 100}, {16, 4000}, {1, 2000},
                          {6, 600},  {0, 5},    {4, 10000}, {9, 513}, {12, 2600}, {0, 300}};
  Bytes data;
  std::vector<std::pair<std::size_t, std::size_t>> expected_at;  // (position, period)
  for (const Piece& piece : pieces) {
    const std::size_t start = data.size();
    const Bytes bytes = piece.period == 0 ? random_bytes(rng, piece.len, 256) : periodic_bytes(rng, piece.period, piece.len);
    data.insert(data.end(), bytes.begin(), bytes.end());
    // Two whole blocks in from the start, and well before the end.
    if (piece.period >= 2 && piece.len >= 3 * PeriodIndex::kBlock) {
      for (std::size_t pos = start + 2 * PeriodIndex::kBlock; pos + PeriodIndex::kBlock / 2 < data.size(); pos += 97) {
        expected_at.emplace_back(pos, piece.period);
      }
    }
  }
  PeriodIndex index;
  ASSERT_TRUE(index.build(data));
  for (const auto& [pos, period] : expected_at) {
    ASSERT_EQ(index.at(pos).period, period) << "position " << pos;
  }
  std::size_t answered = 0;
  for (std::size_t pos = 0; pos < data.size(); ++pos) {
    const PeriodIndex::Stretch stretch = index.at(pos);
    if (stretch.period == 0) continue;
    ++answered;
    ASSERT_GE(stretch.period, 2u) << "position " << pos;
    ASSERT_LE(stretch.end, data.size()) << "position " << pos;
    ASSERT_GT(stretch.end, pos) << "position " << pos;
    for (std::size_t i = pos; i + stretch.period < stretch.end; ++i) {
      ASSERT_EQ(data[i], data[i + stretch.period]) << "position " << pos << ", byte " << i;
    }
    if (stretch.end < data.size()) {
      ASSERT_NE(data[stretch.end - stretch.period], data[stretch.end]) << "position " << pos;
    }
  }
  EXPECT_GT(answered, expected_at.size());
  // Data with nothing periodic in it, and data too short for a block.
  for (const Bytes& plain : {random_bytes(rng, 50000, 256), Bytes(200, 7), Bytes{}}) {
    PeriodIndex none;
    ASSERT_TRUE(none.build(plain));
    EXPECT_TRUE(none.empty());
  }
}

// find_match, the plain entry point, on queries of every kind.
TEST(FindMatch, FindMatchAgreesWithPlainBinarySearch) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(1000 + seed);
    Bytes old_data = random_bytes(rng, rng.below(3000), seed % 2 ? 3 : 256);
    const std::vector<std::int64_t> sa64 = suffix_sort(old_data);
    const std::vector<std::int32_t> sa32(sa64.begin(), sa64.end());
    const Bytes new_data = new_data_for(rng, old_data, seed % 2 ? 3 : 256, 2000);
    for (std::size_t q = 0; q < new_data.size(); q += 1 + rng.below(20)) {
      const ByteSpan query = ByteSpan(new_data).subspan(q);
      const Match expected = reference_find_match(sa64, old_data, query);
      ASSERT_EQ(find_match(sa64, old_data, query), expected) << "query at " << q;
      ASSERT_EQ(find_match(sa32, old_data, query), expected) << "query at " << q;
    }
  }
}

}  // namespace
}  // namespace bindelta
