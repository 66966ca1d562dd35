// The second patch format's round trips through the whole writer and reader:
// the generated pairs, each diff coding and join setting, and the folding
// settings with streams long enough for several frames.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "common/patch_format2.h"
#include "diff/stream_split.h"
#include "io/format2_file.h"
#include "io/format2_reader.h"
#include "ops/format2.h"
#include "support/digest_pairs.h"
#include "support/format2_patches.h"
#include "support/random.h"

namespace bindelta {
namespace {

using testing_support::Bytes;
using testing_support::apply2;
using testing_support::format2_patch;

std::vector<testing_support::DigestPair> all_pairs() {
  auto pairs = testing_support::random_pairs();
  for (auto* more : {testing_support::edited_pairs, testing_support::structured_pairs}) {
    auto extra = more();
    pairs.insert(pairs.end(), extra.begin(), extra.end());
  }
  return pairs;
}

TEST(Format2Test, RoundTripsEveryGeneratedPair) {
  // Each choice the writer makes is made somewhere among the pairs.
  int raw = 0, zero_runs = 0, prefixed = 0, stored = 0, folded = 0, one_body = 0, apart = 0;
  for (const auto& pair : all_pairs()) {
    const Bytes patch = format2_patch(pair.old_data, pair.new_data);
    ASSERT_TRUE(is_format2(patch)) << pair.name;
    auto header = read_format2_header(patch);
    ASSERT_TRUE(header.ok()) << pair.name;
    (header->coding == DiffCoding::kDiffRaw ? raw : zero_runs) += header->raw_size[kDiffBytes] > 0;
    prefixed += header->extra_prefix;
    for (std::size_t s = kExtraLens; s < kFormat2Streams; ++s) {
      stored += header->raw_size[s] > 0 && header->frame_size[s] == header->raw_size[s];
    }
    // Layout 1 throughout: what follows the header is a frame without its
    // magic number, never bytes a first-format reader takes for a frame.
    EXPECT_TRUE(header->layout1) << pair.name;
    (header->one_body ? one_body : apart) += 1;
    const std::size_t body = patch.size() - std::accumulate(header->frame_size.begin(), header->frame_size.end(),
                                                           std::size_t{0});
    EXPECT_EQ(patch[body] & kFirstByteClear, 0) << pair.name;
    // Some entries of the search fold into the ones before them.
    StreamSplitter unfolded(pair.old_data, SplitOptions{.merge = false});
    ASSERT_TRUE(diff_bytes(pair.old_data, pair.new_data, unfolded).ok());
    ASSERT_TRUE(unfolded.finish().ok());
    StreamSplitter splitter(pair.old_data);
    ASSERT_TRUE(diff_bytes(pair.old_data, pair.new_data, splitter).ok());
    ASSERT_TRUE(splitter.finish().ok());
    folded += splitter.entries() < unfolded.entries();
    auto rebuilt = apply2(pair.old_data, patch);
    ASSERT_TRUE(rebuilt.ok()) << pair.name << ": " << rebuilt.error().text();
    ASSERT_EQ(*rebuilt, pair.new_data) << pair.name;
  }
  EXPECT_GT(raw, 0);
  EXPECT_GT(zero_runs, 0);
  EXPECT_GT(prefixed, 0);
  EXPECT_GT(stored, 0);
  EXPECT_GT(folded, 0);
  EXPECT_GT(one_body, 0);
  EXPECT_GT(apart, 0);
}

TEST(Format2Test, RoundTripsEachDiffCodingAndJoinSetting) {
  // A join setting of 0 and 1 makes runs of single literals; the raw coding
  // is forced by keeping nothing else worth having (dense diff bytes).
  for (const auto& pair : testing_support::structured_pairs()) {
    for (std::uint64_t join : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{64}}) {
      const Bytes patch = format2_patch(pair.old_data, pair.new_data, 1, SplitOptions{false, join});
      auto rebuilt = apply2(pair.old_data, patch);
      ASSERT_TRUE(rebuilt.ok()) << pair.name << " join " << join;
      ASSERT_EQ(*rebuilt, pair.new_data) << pair.name << " join " << join;
    }
  }
}

TEST(Format2Test, FoldingSettingsAndLongStreamsInSeveralFramesRoundTrip) {
  // Extra bytes of 1.5 MiB go to the file in 1 MiB frames, one after
  // another (nothing to copy from: no prefixed frame to prefer); every
  // folding setting gives the same new data.
  testing_support::Rng rng(11);
  const Bytes empty;
  const Bytes long_extra = testing_support::random_bytes(rng, (std::size_t{3} << 19) + 777, 4);
  const Bytes old_data = testing_support::random_bytes(rng, 200000, 8);
  const Bytes new_data = testing_support::edited(rng, old_data, 8, 300);
  const SplitOptions settings[] = {
      {.merge = false}, {}, {.merge_gap = 64, .merge_short = 64, .merge_bits = 8.0}, {.merge_short = 0}};
  for (const SplitOptions& split : settings) {
    for (const auto& [from, to] : {std::pair{&empty, &long_extra}, std::pair{&old_data, &new_data}}) {
      const Bytes patch = format2_patch(*from, *to, 1, split);
      auto decoded = decode_format2_file(patch, *from);
      ASSERT_TRUE(decoded.ok());
      if (from == &empty) {
        const Format2Header& h = decoded->header;
        ASSERT_GT(h.raw_size[kExtraBytes], std::uint64_t{1} << 20);
        ASSERT_LT(h.frame_size[kExtraBytes], h.raw_size[kExtraBytes]);
      }
      auto rebuilt = apply2(*from, patch);
      ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
      ASSERT_EQ(*rebuilt, *to);
    }
  }
}

}  // namespace
}  // namespace bindelta
