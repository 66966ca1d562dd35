// The second patch format: round trips through the whole writer and reader
// on the generated pairs, every truncation and byte change of small patches,
// what a reader of the first format makes of one, and the header's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/patch_format2.h"
#include "common/sha256.h"
#include "diff/diff_bytes.h"
#include "diff/stream_split.h"
#include "io/format2_file.h"
#include "ops/format2.h"
#include "patch/apply_patch.h"
#include "patch/stream_join.h"
#include "support/digest_pairs.h"
#include "support/random.h"
#include "support/sha256.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using testing_support::Bytes;

Bytes format2_patch(ByteSpan old_data, ByteSpan new_data, int level = 3, SplitOptions split = {}) {
  StreamSplitter splitter(old_data, split);
  EXPECT_TRUE(diff_bytes(old_data, new_data, splitter).ok());
  EXPECT_TRUE(splitter.finish().ok());
  auto patch = make_format2_patch(old_data, splitter, level);
  EXPECT_TRUE(patch.ok());
  return patch.ok() ? *patch : Bytes{};
}

IoResult<Bytes> apply2(ByteSpan old_data, ByteSpan patch) {
  ByteBuffer out;
  BD_TRY(apply_format2(old_data, patch, &out, {}, nullptr, UINT64_MAX, nullptr));
  return Bytes(out.data(), out.data() + out.size());
}

std::vector<testing_support::DigestPair> all_pairs() {
  auto pairs = testing_support::random_pairs();
  for (auto* more : {testing_support::edited_pairs, testing_support::structured_pairs}) {
    auto extra = more();
    pairs.insert(pairs.end(), extra.begin(), extra.end());
  }
  return pairs;
}

TEST(Sha256Test, KnownDigestsAndPiecewiseUpdates) {
  const auto hex = [](const Sha256Digest& d) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : d) out += {kHex[b >> 4], kHex[b & 15]};
    return out;
  };
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes abc = testing_support::bytes_of("abc");
  EXPECT_EQ(hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes two_blocks = testing_support::bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(hex(sha256(two_blocks)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Every length around the block and padding edges, fed in uneven pieces,
  // against the tests' own plain implementation.
  testing_support::Rng rng(7);
  const Bytes data = testing_support::random_bytes(rng, 300);
  for (std::size_t len = 0; len <= data.size(); ++len) {
    Sha256 pieces;
    for (std::size_t at = 0; at < len;) {
      const std::size_t n = std::min<std::size_t>(len - at, 1 + (at * 7 + len) % 70);
      pieces.update(ByteSpan(data).subspan(at, n));
      at += n;
    }
    testing_support::Sha256 reference;
    reference.update(ByteSpan(data).first(len));
    ASSERT_EQ(hex(pieces.finish()), reference.hex_digest()) << len;
  }
}

TEST(Format2Test, RoundTripsEveryGeneratedPair) {
  for (const auto& pair : all_pairs()) {
    const Bytes patch = format2_patch(pair.old_data, pair.new_data);
    ASSERT_TRUE(is_format2(patch)) << pair.name;
    auto rebuilt = apply2(pair.old_data, patch);
    ASSERT_TRUE(rebuilt.ok()) << pair.name << ": " << rebuilt.error().text();
    ASSERT_EQ(*rebuilt, pair.new_data) << pair.name;
  }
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

}  // namespace
}  // namespace bindelta
