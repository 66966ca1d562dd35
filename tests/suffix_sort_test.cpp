#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/random.h"
#include "support/suffix_sort.h"

namespace bindelta {
namespace {

using namespace testing_support;

// All n + 1 suffix starts, sorted by plain lexicographic comparison of
// unsigned bytes, a prefix before the longer string.
std::vector<std::int64_t> naive_suffix_array(const Bytes& data) {
  // One entry more than there are bytes: position n is the empty suffix, a prefix of all the
  // others, so it comes first, as 6 does for banana.
  std::vector<std::int64_t> order(data.size() + 1);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return std::lexicographical_compare(data.begin() + a, data.end(), data.begin() + b,
                                        data.end());
  });
  return order;
}

// Checks the result against the naive sort, and that the group array ends
// as the inverse permutation (the rank of each position).
void expect_sorted_like_naive(const Bytes& data) {
  // Neither fill value is a position or a rank at the lengths used here, a few thousand at most,
  // so an entry that suffix_sort leaves unwritten shows up as a mismatch.
  std::vector<std::int64_t> I(data.size() + 1, 12345);
  std::vector<std::int64_t> V(data.size() + 1, -7);
  suffix_sort(data, I, V);
  ASSERT_EQ(I, naive_suffix_array(data));
  for (std::size_t k = 0; k < I.size(); ++k) {
    ASSERT_EQ(V[static_cast<std::size_t>(I[k])], static_cast<std::int64_t>(k)) << "rank of I[" << k << "]";
  }
}

TEST(SuffixSort, WorkedArrays) {
  struct Case {
    Bytes data;
    std::vector<std::int64_t> expected;
  };
  // Four equal bytes show a shorter suffix sorting before a longer one that starts with it. 7F 80
  // tells unsigned from signed comparison: as a signed char 0x80 is -128, which would put position
  // 1 before 0.
  const Case cases[] = {
      {{}, {0}},
      {bytes_of("banana"), {6, 5, 3, 1, 0, 4, 2}},
      {{0x61, 0x61, 0x61, 0x61}, {4, 3, 2, 1, 0}},
      {{0x00, 0xFF, 0x00}, {3, 2, 0, 1}},
      {{0x7F, 0x80}, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suffix_sort(c.data), c.expected) << "input of " << c.data.size() << " bytes";
  }
}

TEST(SuffixSort, EmptyDataRunsNoPass) {
  int passes = -1;
  EXPECT_EQ(suffix_sort(Bytes{}, &passes), std::vector<std::int64_t>{0});
  EXPECT_EQ(passes, 0);
}

TEST(SuffixSort, PassCounts) {
  Bytes distinct_no_zero(255);
  std::iota(distinct_no_zero.begin(), distinct_no_zero.end(), std::uint8_t{1});
  Bytes distinct_with_zero(256);
  std::iota(distinct_with_zero.begin(), distinct_with_zero.end(), std::uint8_t{0});
  Rng rng(7);
  std::shuffle(distinct_no_zero.begin(), distinct_no_zero.end(), rng);
  std::shuffle(distinct_with_zero.begin(), distinct_with_zero.end(), rng);

  struct Case {
    const char* name;
    Bytes data;
    int passes;
  };
  // Among distinct bytes the expected count is 2 instead of 1 as soon as 0x00 occurs, wherever it
  // stands. In 1000 equal bytes ties last until the compared prefix spans the run, ten doublings
  // from 1 to 1024.
  const Case cases[] = {
      {"one byte", {0x41}, 1},
      {"one zero byte", {0x00}, 2},
      {"distinct bytes without 0x00", distinct_no_zero, 1},
      {"distinct bytes with 0x00", distinct_with_zero, 2},
      {"0x00 last among distinct", {0x10, 0x20, 0x00}, 2},
      {"1000 equal bytes", Bytes(1000, 0x61), 11},
  };
  for (const Case& c : cases) {
    int passes = -1;
    const auto sorted = suffix_sort(c.data, &passes);
    EXPECT_EQ(passes, c.passes) << c.name;
    EXPECT_EQ(sorted, naive_suffix_array(c.data)) << c.name;
  }
}

// Random data over alphabets of several sizes, with lengths around the
// small-group threshold and a few thousand.
TEST(SuffixSort, MatchesNaiveSortOnRandomData) {
  const std::size_t lengths[] = {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 100, 1000, 4000};
  const unsigned alphabets[] = {1, 2, 3, 4, 16, 256};
  std::uint32_t seed = 1;
  for (std::size_t len : lengths) {
    for (unsigned alphabet : alphabets) {
      ++seed;
      SCOPED_TRACE("seed " + std::to_string(seed) + ", length " + std::to_string(len) +
                   ", alphabet " + std::to_string(alphabet));
      Rng rng(seed);
      expect_sorted_like_naive(random_bytes(rng, len, alphabet));
    }
  }
}

// Shapes where ties last for many passes: long runs, periodic data,
// Fibonacci words, runs separated by single different bytes.
TEST(SuffixSort, MatchesNaiveSortOnStructuredData) {
  std::vector<std::pair<std::string, Bytes>> shapes;
  shapes.emplace_back("3000 zero bytes", Bytes(3000, 0x00));
  shapes.emplace_back("3000 0xFF bytes", Bytes(3000, 0xFF));
  {
    Bytes d;
    for (int i = 0; i < 2000; ++i) d.push_back(i % 2 ? 0x62 : 0x61);
    shapes.emplace_back("abab...", d);
  }
  {
    Bytes d;
    // Zero where i is a multiple of 7, otherwise 0x80 to 0x82 by i % 3, so the pattern repeats
    // after 7 * 3 = 21 bytes.
    for (int i = 0; i < 2100; ++i) d.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? 0 : 0x80 + i % 3));
    shapes.emplace_back("period 21 with zeros", d);
  }
  {
    std::string a = "a", b = "ab";
    // The lengths go 2, 3, 5, 8 and on; 1597 is still below 2500, so the word ends up 2584 bytes
    // long.
    while (b.size() < 2500) {
      std::string next = b + a;
      a = b;
      b = next;
    }
    shapes.emplace_back("Fibonacci word", bytes_of(b));
  }
  {
    Rng rng(99);
    Bytes d;
    while (d.size() < 3000) {
      d.insert(d.end(), rng() % 200, 0x00);
      d.push_back(static_cast<std::uint8_t>(rng() % 3));
    }
    shapes.emplace_back("zero runs with separators", d);
  }
  {
    Rng rng(5);
    const Bytes block = random_bytes(rng, 300);
    Bytes d;
    for (int i = 0; i < 8; ++i) d.insert(d.end(), block.begin(), block.end());
    shapes.emplace_back("random block repeated", d);
  }
  for (const auto& [name, data] : shapes) {
    SCOPED_TRACE(name);
    expect_sorted_like_naive(data);
  }
}

}  // namespace
}  // namespace bindelta
