// What the second patch format's reader makes of damaged patches: every
// truncation and byte change of a small one, a wrong old file and the size
// cap, earlier patches' plain digests, consistent checks over inconsistent
// content, and what a reader of the first format makes of one.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/patch_format2.h"
#include "common/sha256.h"
#include "io/format2_file.h"
#include "ops/format2.h"
#include "support/format2_patches.h"
#include "support/random.h"

namespace bindelta {
namespace {

using testing_support::Bytes;
using testing_support::SmallPatch;
using testing_support::apply2;
using testing_support::first_format_apply;
using testing_support::format2_patch;

TEST(Format2DamageTest, EveryTruncationAndEveryChangedByteFailsAndGivesNothing) {
  const SmallPatch small;
  ASSERT_TRUE(apply2(small.old_data, small.patch).ok());
  for (std::size_t len = 0; len < small.patch.size(); ++len) {
    ByteBuffer out;
    auto r = apply_format2(small.old_data, ByteSpan(small.patch).first(len), &out, {}, nullptr, UINT64_MAX, nullptr);
    ASSERT_FALSE(r.ok()) << "cut to " << len;
    ASSERT_EQ(out.size(), 0u) << "cut to " << len;
  }
  for (std::size_t at = 0; at < small.patch.size(); ++at) {
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes damaged = small.patch;
      damaged[at] ^= flip;
      ByteBuffer out;
      auto r = apply_format2(small.old_data, damaged, &out, {}, nullptr, UINT64_MAX, nullptr);
      ASSERT_FALSE(r.ok()) << "byte " << at << " ^ " << int{flip};
      ASSERT_EQ(out.size(), 0u);
    }
  }
  // Bytes appended after the last frame.
  Bytes longer = small.patch;
  longer.push_back(0);
  EXPECT_FALSE(apply2(small.old_data, longer).ok());
}

TEST(Format2DamageTest, AFirstFormatReaderFailsBeforeItGivesAByte) {
  // The reader skips the header frame and meets the first stream's frame
  // without a magic number: no frame it knows. A patch of many entries and a
  // small one, and one whose first stream is as short as it gets.
  testing_support::Rng rng(3);
  const Bytes old_data = testing_support::random_bytes(rng, 60000, 4);
  const Bytes new_data = testing_support::edited(rng, old_data, 4, 400);
  const SmallPatch small;
  const Bytes empty;
  const struct {
    const Bytes& old_data;
    Bytes patch;
  } cases[] = {{old_data, format2_patch(old_data, new_data)},
               {small.old_data, small.patch},
               {empty, format2_patch(empty, empty)}};
  for (const auto& c : cases) {
    auto decoded = decode_format2_file(c.patch, c.old_data);
    ASSERT_TRUE(decoded.ok());
    ByteBuffer rebuilt;
    auto r = first_format_apply(c.old_data, c.patch, rebuilt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Unknown frame descriptor");
    EXPECT_EQ(rebuilt.size(), 0u);
  }
}

TEST(Format2DamageTest, WrongOldFileAndSizeCap) {
  const SmallPatch small;
  Bytes other = small.old_data;
  other[3] ^= 1;
  ByteBuffer out;
  auto r = apply_format2(other, small.patch, &out, {}, nullptr, UINT64_MAX, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), wrong_old_file().text());
  r = apply_format2(ByteSpan(small.old_data).first(10), small.patch, &out, {}, nullptr, UINT64_MAX, nullptr);
  EXPECT_EQ(r.error().text(), wrong_old_file().text());
  r = apply_format2(small.old_data, small.patch, &out, {}, nullptr, small.new_data.size() - 1, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), output_too_large(small.new_data.size() - 1).text());
  EXPECT_EQ(out.size(), 0u);
  r = apply_format2(small.old_data, small.patch, &out, {}, nullptr, small.new_data.size(), nullptr);
  EXPECT_TRUE(r.ok());
}

TEST(Format2DamageTest, PlainDigestsOfEarlierPatchesAreCheckedAsSuch) {
  // Patches written before the digests were trees carry each file's plain
  // SHA-256, told by a clear flag bit 5.
  const SmallPatch small;
  auto good = decode_format2_file(small.patch, small.old_data);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->header.digests, DigestKind::kSha256Tree);
  std::array<Bytes, kFormat2Streams> frames;
  Format2Header header = good->header;
  header.one_body = false;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    const ByteSpan bytes = good->streams[s].bytes();
    frames[s] = Bytes(bytes.begin(), bytes.end());
    header.raw_size[s] = frames[s].size();
  }
  // Stream 0 without the guard the decoder puts first, in a frame, as the
  // layout needs of its first byte.
  frames[kDiffLens].erase(frames[kDiffLens].begin(), frames[kDiffLens].begin() + kControlEntrySize);
  header.raw_size[kDiffLens] = frames[kDiffLens].size();
  frames[kDiffLens] = *compress_frame(frames[kDiffLens], StreamCompression{.level = 3});
  const auto with = [&](DigestKind kind, const Sha256Digest& old_hash, const Sha256Digest& new_hash) {
    Format2Header h = header;
    h.digests = kind;
    h.old_hash = old_hash;
    h.new_hash = new_hash;
    return *assemble_format2_file(h, frames);
  };
  const Sha256Digest old_plain = sha256(small.old_data), new_plain = sha256(small.new_data);
  ASSERT_TRUE(apply2(small.old_data, with(DigestKind::kSha256Tree, header.old_hash, header.new_hash)).ok());
  auto rebuilt = apply2(small.old_data, with(DigestKind::kSha256, old_plain, new_plain));
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  EXPECT_EQ(*rebuilt, small.new_data);
  // Each kind's digests read as the other's are another file's.
  EXPECT_EQ(apply2(small.old_data, with(DigestKind::kSha256Tree, old_plain, header.new_hash)).error().text(),
            wrong_old_file().text());
  EXPECT_EQ(apply2(small.old_data, with(DigestKind::kSha256, header.old_hash, new_plain)).error().text(),
            wrong_old_file().text());
  EXPECT_EQ(apply2(small.old_data, with(DigestKind::kSha256, old_plain, header.new_hash)).error().text(),
            "invalid data");
}

// Files whose check is right but whose content is not: the reader's own
// checks must catch each.
TEST(Format2DamageTest, ConsistentCheckOverInconsistentContent) {
  const SmallPatch small;
  auto good = decode_format2_file(small.patch, small.old_data);
  ASSERT_TRUE(good.ok());
  const auto frame_of = [](const Bytes& stream) {
    auto frame = compress_stream(stream, StreamCompression{3});
    EXPECT_TRUE(frame.ok());
    return *frame;
  };
  const auto rebuild = [&](Format2Header header, std::array<Bytes, kFormat2Streams> streams) {
    std::array<Bytes, kFormat2Streams> frames;
    for (std::size_t s = 0; s < kFormat2Streams; ++s) frames[s] = frame_of(streams[s]);
    frames[kDiffLens] = *compress_frame(streams[kDiffLens], StreamCompression{3});
    return *assemble_format2_file(header, frames);
  };
  std::array<Bytes, kFormat2Streams> streams;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    // The decoded first stream opens with the guard, which layout 1 leaves
    // out of the file.
    const ByteSpan bytes = good->streams[s].bytes().subspan(s == kDiffLens ? kControlEntrySize : 0);
    streams[s] = Bytes(bytes.begin(), bytes.end());
  }
  // The small patch is one body; here each stream has frames of its own.
  Format2Header header = good->header;
  header.one_body = false;
  ASSERT_EQ(apply2(small.old_data, rebuild(header, streams)).ok(), true);

  struct Case {
    const char* name;
    std::function<void(Format2Header&, std::array<Bytes, kFormat2Streams>&)> change;
  };
  const Case cases[] = {
      {"raw size one short", [](auto& h, auto&) { h.raw_size[kExtraBytes] -= 1; }},
      {"raw size one long", [](auto& h, auto&) { h.raw_size[kDiffLens] += 1; }},
      {"a diff length varint cut", [](auto& h, auto& s) { s[kDiffLens].back() |= 0x80; (void)h; }},
      {"new size claimed larger", [](auto& h, auto&) { h.new_size += 1; }},
      {"new digest", [](auto& h, auto&) { h.new_hash[0] ^= 1; }},
      {"extra byte left over",
       [](auto& h, auto& s) { s[kExtraBytes].push_back(1); h.raw_size[kExtraBytes] += 1; }},
      {"extra claimed beyond the new size", [](auto& h, auto& s) {
         s[kExtraBytes].resize(h.new_size + 1);
         h.raw_size[kExtraBytes] = h.new_size + 1;
       }},
      {"run pair of zeros", [](auto& h, auto& s) {
         s[kDiffRuns].insert(s[kDiffRuns].begin(), {0, 0});
         h.raw_size[kDiffRuns] += 2;
       }},
      {"seek varint cut", [](auto& h, auto& s) { s[kSeeks].back() |= 0x80; (void)h; }},
      {"an extra length more than diff lengths", [](auto& h, auto& s) {
         s[kExtraLens].push_back(0);
         h.raw_size[kExtraLens] += 1;
       }},
      {"a seek fewer than diff lengths", [](auto& h, auto& s) {
         s[kSeeks].pop_back();
         h.raw_size[kSeeks] -= 1;
       }},
      {"a prefix for extra bytes stored as they are", [](auto& h, auto&) { h.extra_prefix = true; }},
      {"the other diff coding", [](auto& h, auto&) {
         h.coding = h.coding == DiffCoding::kDiffRaw ? DiffCoding::kDiffZeroRuns : DiffCoding::kDiffRaw;
       }},
  };
  for (const Case& c : cases) {
    Format2Header h = header;
    auto s = streams;
    c.change(h, s);
    ByteBuffer out;
    auto r = apply_format2(small.old_data, rebuild(h, s), &out, {}, nullptr, UINT64_MAX, nullptr);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), "invalid data") << c.name;
    EXPECT_EQ(out.size(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace bindelta
