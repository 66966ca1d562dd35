// The induced-sorting construction against the prefix-doubling reference:
// the suffix array is fully determined by the data, so the two must agree
// entry for entry, at both index widths and with or without a work team.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <optional>
#include <variant>

#include "common/work_team.h"
#include "diff/suffix_array.h"
#include "support/random.h"
#include "support/suffix_sort.h"
#include "support/test_words.h"

namespace bindelta {
namespace {

using namespace testing_support;

template <class Index>
std::vector<std::int64_t> induced(const Bytes& data, unsigned threads = 1) {
  std::vector<Index> sa(data.size() + 1, Index{-5});
  std::optional<WorkTeam> team;
  if (threads > 1) team.emplace(threads);
  EXPECT_TRUE(induced_suffix_sort<Index>(data, sa, team ? &*team : nullptr));
  return std::vector<std::int64_t>(sa.begin(), sa.end());
}

// The array build_suffix_array makes, whichever width it chose.
std::vector<std::int64_t> built(const Bytes& data) {
  auto array = build_suffix_array(data);
  EXPECT_TRUE(array.ok());
  if (!array) return {};
  return std::visit([](const auto& a) { return std::vector<std::int64_t>(a.data(), a.data() + a.size()); }, *array);
}

void expect_same_as_reference(const Bytes& data) {
  const std::vector<std::int64_t> reference = suffix_sort(data);
  ASSERT_EQ(induced<std::int32_t>(data), reference) << "32-bit entries";
  ASSERT_EQ(induced<std::int64_t>(data), reference) << "64-bit entries";
  ASSERT_EQ(built(data), reference) << "through build_suffix_array";
}

TEST(InducedSuffixSort, WorkedArrays) {
  const std::string banana = "banana";
  EXPECT_EQ(built(Bytes{}), std::vector<std::int64_t>{0});
  EXPECT_EQ(built(Bytes(banana.begin(), banana.end())), (std::vector<std::int64_t>{6, 5, 3, 1, 0, 4, 2}));
  EXPECT_EQ(built(Bytes{0x00, 0xFF, 0x00}), (std::vector<std::int64_t>{3, 2, 0, 1}));
  EXPECT_EQ(built(Bytes{0x7F, 0x80}), (std::vector<std::int64_t>{2, 0, 1}));
}

// Every length up to a few thousand over small and large alphabets: small
// alphabets give many equal LMS substrings (the reduced string is sorted
// recursively), large ones mostly distinct ones (sorted by doubling).
TEST(InducedSuffixSort, MatchesReferenceOnRandomData) {
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 64, 100, 257, 1000, 4096, 7000};
  const unsigned alphabets[] = {1, 2, 3, 4, 16, 256};
  std::uint32_t seed = 100;
  for (std::size_t len : lengths) {
    for (unsigned alphabet : alphabets) {
      ++seed;
      SCOPED_TRACE("seed " + std::to_string(seed) + ", length " + std::to_string(len) + ", alphabet " +
                   std::to_string(alphabet));
      Rng rng(seed);
      expect_same_as_reference(random_bytes(rng, len, alphabet));
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  for (std::uint32_t s = 1; s <= 2000; ++s) {
    SCOPED_TRACE("seed " + std::to_string(s));
    Rng rng(s);
    expect_same_as_reference(random_bytes(rng, rng() % 64, 1 + rng() % 4));
    if (testing::Test::HasFatalFailure()) return;
  }
}

Bytes periodic(Rng& rng, std::size_t period, std::size_t len) {
  const Bytes unit = random_bytes(rng, period, 256);
  Bytes d(len);
  for (std::size_t i = 0; i < len; ++i) d[i] = unit[i % period];
  return d;
}

Bytes repeated(const Bytes& block, int times) {
  Bytes d;
  for (int i = 0; i < times; ++i) d.insert(d.end(), block.begin(), block.end());
  return d;
}

// Shapes that make the construction recurse deep, or leave groups of equal
// names unsorted for many doubling passes.
TEST(InducedSuffixSort, MatchesReferenceOnStructuredData) {
  Rng rng(7);
  std::vector<std::pair<std::string, Bytes>> shapes;
  shapes.emplace_back("5000 zero bytes", Bytes(5000, 0x00));
  shapes.emplace_back("5000 0xFF bytes", Bytes(5000, 0xFF));
  for (std::size_t period : {2, 3, 7, 100}) {
    shapes.emplace_back("period " + std::to_string(period), periodic(rng, period, 6000));
  }
  shapes.emplace_back("Fibonacci word", fibonacci_word(6000));
  // Non-increasing data, where every suffix is L-type, and the same with a
  // single rise at either end or in the middle.
  {
    Bytes d;
    for (int c = 255; c >= 0; c -= 1 + static_cast<int>(rng() % 7)) d.insert(d.end(), 1 + rng() % 60, static_cast<std::uint8_t>(c));
    shapes.emplace_back("non-increasing runs", d);
    for (std::size_t at : {std::size_t{0}, d.size() / 2, d.size() - 2}) {
      Bytes rise = d;
      std::swap(rise[at], rise[at + 1]);
      if (rise[at] == rise[at + 1]) rise[at + 1] = static_cast<std::uint8_t>(rise[at] + 1);
      shapes.emplace_back("non-increasing but for one rise at " + std::to_string(at), rise);
    }
  }
  {
    Bytes d;
    while (d.size() < 6000) {
      d.insert(d.end(), rng() % 300, 0x00);
      d.push_back(static_cast<std::uint8_t>(1 + rng() % 3));
    }
    shapes.emplace_back("zero runs with separators", d);
  }
  // Local minima at every other position: as many LMS substrings as there
  // can be, nearly all different.
  {
    Bytes d(6000);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i % 2 ? 128 + rng() % 128 : rng() % 128);
    shapes.emplace_back("alternating low and high", d);
  }
  // Random blocks repeated: distinct names within a block, but every suffix
  // ties with another for the length of a block.
  // Mostly distinct substrings, sorted by doubling, with a few classes of
  // many equal members.
  shapes.emplace_back("noise with a short block 40 times", [&] {
    Bytes d = random_bytes(rng, 6000, 256);
    const Bytes block = random_bytes(rng, 30, 256);
    for (int i = 0; i < 40; ++i) {
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(rng() % d.size()), block.begin(), block.end());
    }
    return d;
  }());
  shapes.emplace_back("random block twice", repeated(random_bytes(rng, 3000, 256), 2));
  shapes.emplace_back("random block eight times", repeated(random_bytes(rng, 700, 256), 8));
  shapes.emplace_back("random block, then its first half", [&] {
    Bytes d = random_bytes(rng, 4000, 256);
    d.insert(d.end(), d.begin(), d.begin() + 2000);
    return d;
  }());
  for (const auto& [name, data] : shapes) {
    SCOPED_TRACE(name);
    expect_same_as_reference(data);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Long enough for helper threads, at the top level and, for most shapes,
// below it: the threaded builds must give the same array.
TEST(InducedSuffixSort, MatchesReferenceOnMegabytes) {
  Rng rng(11);
  std::vector<std::pair<std::string, Bytes>> shapes;
  shapes.emplace_back("random 2 MiB", random_bytes(rng, 2 << 20, 256));
  shapes.emplace_back("4 letters, 1 MiB", random_bytes(rng, 1 << 20, 4));
  shapes.emplace_back("random 512 KiB block twice", repeated(random_bytes(rng, 1 << 19, 256), 2));
  {
    // Noise, sorted by the substrings themselves, with a few that share
    // their first several characters and differ later.
    Bytes d = random_bytes(rng, 1 << 20, 256);
    for (std::size_t at = 0; at + 16 < d.size(); at += 512) {
      for (std::size_t k = 0; k < 6; ++k) d[at + k] = static_cast<std::uint8_t>(1 + k);
    }
    shapes.emplace_back("noise with a shared 6-byte prefix every 512 bytes", d);
  }
  {
    Bytes d;
    while (d.size() < (std::size_t{1} << 20)) {
      const std::size_t run = 1 + rng() % 5000;
      switch (rng() % 3) {
        case 0: d.insert(d.end(), run, 0); break;
        case 1: { const Bytes b = random_bytes(rng, run, 3); d.insert(d.end(), b.begin(), b.end()); break; }
        default: { const Bytes b = random_bytes(rng, run, 256); d.insert(d.end(), b.begin(), b.end()); }
      }
    }
    shapes.emplace_back("sections of zeros, 3 letters and noise", d);
  }
  {
    // Below the top, runs of equal names, some across the parts the
    // helpers classify, and one far longer than they look through.
    Bytes d;
    while (d.size() < (std::size_t{1} << 20)) {
      const Bytes noise = random_bytes(rng, 1 + rng() % 3000, 256);
      d.insert(d.end(), noise.begin(), noise.end());
      for (std::size_t k = 1 + rng() % 2000; k-- > 0;) d.insert(d.end(), {7, 9});
    }
    shapes.emplace_back("noise and sections of period 2", d);
    Bytes e = random_bytes(rng, 1 << 16, 256);
    for (std::size_t k = 0; k < (std::size_t{1} << 19); ++k) e.insert(e.end(), {7, 9});
    const Bytes noise = random_bytes(rng, 1 << 16, 256);
    e.insert(e.end(), noise.begin(), noise.end());
    shapes.emplace_back("period 2 for 1 MiB between noise", e);
  }
  shapes.emplace_back("period 5, 256 KiB", periodic(rng, 5, 1 << 18));
  shapes.emplace_back("zeros, 1 MiB", Bytes(1 << 20, 0));
  {
    Bytes d(1 << 20, 0);
    d[d.size() / 3] = 1;
    shapes.emplace_back("zeros, 1 MiB, with a one in them", d);
  }
  shapes.emplace_back("Fibonacci word, 1 MiB", fibonacci_word(1 << 20));
  {
    Bytes d(1 << 20);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i % 2 ? 128 + rng() % 128 : rng() % 128);
    shapes.emplace_back("alternating low and high, 1 MiB", d);
  }
  for (const auto& [name, data] : shapes) {
    SCOPED_TRACE(name);
    const std::vector<std::int64_t> reference = suffix_sort(data);
    ASSERT_EQ(induced<std::int32_t>(data), reference);
    for (unsigned threads : {2u, 4u}) ASSERT_EQ(induced<std::int32_t>(data, threads), reference) << threads << " threads";
    ASSERT_EQ(induced<std::int64_t>(data, 3), reference) << "3 threads, 64-bit entries";
  }
}

}  // namespace
}  // namespace bindelta
