// The difference search as its callers see it: the entries it writes for
// worked cases, how it writes them into the sink, what its errors are, and
// that its streams rebuild the new data (checked by the reference applier).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diff/diff_bytes.h"
#include "common/patch_stream.h"
#include "support/bytes.h"
#include "support/random.h"
#include "support/reference.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using namespace testing_support;

struct Entry {
  ControlEntry control;
  Bytes diff;
  Bytes extra;

  friend bool operator==(const Entry&, const Entry&) = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << "(" << e.control.diff_len << ", " << e.control.extra_len << ", " << e.control.seek
      << ") diff " << testing::PrintToString(e.diff) << " extra " << testing::PrintToString(e.extra);
}

// Splits the writes into entries, checking that they come three to an
// entry: a 24-byte control block, then exactly diff_len and extra_len bytes.
std::vector<Entry> entries_of(const VectorSink& sink) {
  std::vector<Entry> entries;
  EXPECT_EQ(sink.writes.size() % 3, 0u);
  for (std::size_t w = 0; w + 2 < sink.writes.size(); w += 3) {
    const Bytes& block = sink.writes[w];
    EXPECT_EQ(block.size(), kControlEntrySize);
    if (block.size() != kControlEntrySize) return entries;
    const DecodedControl c = decode_control(std::span<const std::uint8_t, kControlEntrySize>(block));
    Entry e{{static_cast<std::int64_t>(c.diff_len), static_cast<std::int64_t>(c.extra_len), c.seek},
            sink.writes[w + 1], sink.writes[w + 2]};
    EXPECT_EQ(e.diff.size(), c.diff_len);
    EXPECT_EQ(e.extra.size(), c.extra_len);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<Entry> diff_entries(const Bytes& old_data, const Bytes& new_data) {
  VectorSink sink;
  auto r = diff_bytes(old_data, new_data, sink);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return entries_of(sink);
}

TEST(EncodeOffset, Table) {
  struct Case {
    std::int64_t value;
    OffsetBytes bytes;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0x01, 0, 0, 0, 0, 0, 0, 0}},
      {255, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {256, {0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {-1, {0x01, 0, 0, 0, 0, 0, 0, 0x80}},
      {-256, {0x00, 0x01, 0, 0, 0, 0, 0, 0x80}},
      {INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {-INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_offset(c.value), c.bytes) << c.value;
    EXPECT_EQ(decode_offset(c.bytes), c.value) << c.value;
  }
}

TEST(DecodeControl, LengthsAreUnsignedAndSeekIsSignMagnitude) {
  ControlBlock block{};
  block[7] = 0x80;                      // diff_len: bit 63 alone
  block[8] = 0x05, block[15] = 0x80;    // extra_len: 2^63 + 5
  block[23] = 0x80;                     // seek: "minus zero"
  const DecodedControl c = decode_control(block);
  EXPECT_EQ(c.diff_len, std::uint64_t{1} << 63);
  EXPECT_EQ(c.extra_len, (std::uint64_t{1} << 63) + 5);
  EXPECT_EQ(c.seek, 0);

  const ControlBlock encoded = encode_control({2, 1, -1});
  const Bytes expected = {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), expected);
}

TEST(DiffBytes, EmptyNewDataWritesNothing) {
  for (const Bytes& old_data : {Bytes{}, bytes_of("some old bytes")}) {
    VectorSink sink;
    ASSERT_TRUE(diff_bytes(old_data, {}, sink).ok());
    EXPECT_EQ(sink.attempts, 0u);
  }
}

TEST(DiffBytes, EmptyOldDataGivesOneLiteralEntry) {
  VectorSink sink;
  ASSERT_TRUE(diff_bytes({}, bytes_of("abc"), sink).ok());
  const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63};
  EXPECT_EQ(sink.stream(), expected);
  // Three writes, the empty diff run included.
  ASSERT_EQ(sink.writes.size(), 3u);
  EXPECT_TRUE(sink.writes[1].empty());
}

Bytes alphabet_with(std::uint8_t at_13) {
  Bytes d = bytes_of("abcdefghijklmnopqrstuvwxyz");
  d[13] = at_13;
  return d;
}

TEST(DiffBytes, WorkedStreams) {
  struct Case {
    const char* name;
    Bytes old_data;
    Bytes new_data;
    std::vector<Entry> expected;
  };
  const Bytes digits = bytes_of("0123456789");
  const Bytes letters = bytes_of("abcdefghij");
  const Case cases[] = {
      {"identical inputs", bytes_of("aaaa"), bytes_of("aaaa"), {{{4, 0, -1}, Bytes(4, 0), {}}}},
      {"digits and letters swapped", concat({digits, letters}), concat({letters, digits}),
       {{{0, 0, 10}, {}, {}}, {{10, 0, -20}, Bytes(10, 0), {}}, {{10, 0, -10}, Bytes(10, 0), {}}}},
      {"one letter changed", alphabet_with('n'), alphabet_with('X'),
       {{{26, 0, -12}, concat({Bytes(13, 0), {0xEA}, Bytes(12, 0)}), {}}}},
      {"wrapping diff byte", alphabet_with(0x02), alphabet_with(0x01),
       {{{26, 0, -12}, concat({Bytes(13, 0), {0xFF}, Bytes(12, 0)}), {}}}},
      {"three bytes appended", digits, concat({digits, Bytes(3, 0x5A)}),
       {{{10, 3, -1}, Bytes(10, 0), Bytes(3, 0x5A)}}},
      // A match 8 bytes longer than the running score does not stop the
      // search: the shifted copy ends up as one literal run.
      {"match 8 longer than score", bytes_of("abcdefgh"), bytes_of("Zabcdefgh"),
       {{{0, 9, 7}, {}, bytes_of("Zabcdefgh")}}},
      // 9 bytes longer stops it, and the shift becomes a diff run.
      {"match 9 longer than score", bytes_of("abcdefghi"), bytes_of("Zabcdefghi"),
       {{{0, 1, 0}, {}, bytes_of("Z")}, {{9, 0, -9}, Bytes(9, 0), {}}}},
      // The score under the old offset drops as the scan passes a byte that
      // agrees under it, so the 9-byte match at the next position stops.
      {"score drops behind the scan", bytes_of("aZYabcWbcdefghij"), bytes_of("abcdefghij"),
       {{{1, 0, 6}, {0}, {}}, {{9, 0, -9}, Bytes(9, 0), {}}}},
      // Forward extension ties (10 of 10 against 11 of 12): the shorter wins.
      {"forward tie keeps the shorter", bytes_of("abcdefghijkl"), bytes_of("ZabcdefghijQl"),
       {{{0, 1, 0}, {}, bytes_of("Z")}, {{10, 2, 1}, Bytes(10, 0), bytes_of("Ql")}}},
      // Backward extension ties (0 of 0 against 1 of 2): the shorter wins.
      {"backward tie keeps the shorter", bytes_of("QRSabcdefghij"), bytes_of("VWRTabcdefghij"),
       {{{0, 4, 3}, {}, bytes_of("VWRT")}, {{10, 0, -10}, Bytes(10, 0), {}}}},
      // Both extensions claim "xyz"; the split score never rises above 0, so
      // the cut stays at the start of the overlap and "xyz" goes to the
      // second entry.
      {"overlap split on a flat score", bytes_of("ABCDExyzwMNOPQRSTUVWXkxyzvabcdefghijkl"),
       bytes_of("ABCDExyzt" "abcdefghijkl"),
       {{{5, 0, 17}, Bytes(5, 0), {}},
        {{16, 0, -12}, concat({Bytes(3, 0), {0xFE}, Bytes(12, 0)}), {}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diff_entries(c.old_data, c.new_data), c.expected) << c.name;
  }
}

TEST(DiffBytes, SinkErrorEndsTheDiffAtOnce) {
  const Bytes old_data = concat({bytes_of("0123456789"), bytes_of("abcdefghij")});
  const Bytes new_data = concat({bytes_of("abcdefghij"), bytes_of("0123456789")});
  // That pair makes three entries, so nine writes.
  for (std::size_t fail_at = 0; fail_at < 9; ++fail_at) {
    VectorSink sink(fail_at);
    auto r = diff_bytes(old_data, new_data, sink);
    ASSERT_FALSE(r.ok()) << "fail_at " << fail_at;
    EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(r.error().text(), "failed to write whole buffer");
    EXPECT_EQ(sink.attempts, fail_at + 1) << "no write after the failed one";
    EXPECT_EQ(sink.writes.size(), fail_at);
  }
}

TEST(DiffBytes, OldDataTooLargeToIndexIsOutOfMemory) {
  const std::uint8_t byte = 0;
  VectorSink sink;
  // The spans below claim sizes far beyond their one real byte; diff_bytes
  // must fail before it reads any of them.
  // The 8 * (n + 1) bytes of the suffix array do not fit in a size_t.
  {
    auto r = diff_bytes(ByteSpan(&byte, SIZE_MAX / 8), ByteSpan(&byte, 1), sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoErrorKind::OutOfMemory);
    EXPECT_NE(r.error().text().find("not enough memory to index the old file"), std::string::npos);
  }
#if !defined(__SANITIZE_ADDRESS__)
  // 4 PiB wanted: larger than any address space, so the allocation fails.
  {
    const std::size_t n = std::size_t{1} << 49;
    auto r = diff_bytes(ByteSpan(&byte, n), ByteSpan(&byte, 1), sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoErrorKind::OutOfMemory);
    EXPECT_EQ(r.error().text(), "not enough memory to index the old file (" +
                                    std::to_string(8 * (n + 1)) + " bytes needed)");
  }
#endif
  EXPECT_EQ(sink.attempts, 0u);
}

void expect_round_trip(const Bytes& old_data, const Bytes& new_data) {
  VectorSink sink;
  auto r = diff_bytes(old_data, new_data, sink);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::vector<Entry> entries = entries_of(sink);
  std::int64_t total = 0;
  for (const Entry& e : entries) {
    ASSERT_GE(e.control.diff_len, 0);
    ASSERT_GE(e.control.extra_len, 0);
    total += e.control.diff_len + e.control.extra_len;
  }
  EXPECT_EQ(total, static_cast<std::int64_t>(new_data.size()));
  EXPECT_EQ(entries.empty(), new_data.empty());
  // Every entry leaves the old position inside the old data.
  std::int64_t o = 0;
  for (const Entry& e : entries) {
    o += e.control.diff_len + e.control.seek;
    ASSERT_TRUE(o >= 0 && o <= static_cast<std::int64_t>(old_data.size())) << "old position " << o;
  }
  const Applied rebuilt = reference_apply(old_data, sink.stream());
  ASSERT_TRUE(rebuilt.ok) << rebuilt.error;
  ASSERT_TRUE(rebuilt.output == new_data) << "rebuilt data differs";
}

TEST(DiffBytes, RoundTripOnRandomPairs) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    const unsigned alphabet = std::array<unsigned, 4>{2, 4, 26, 256}[seed % 4];
    const Bytes old_data = random_bytes(rng, rng.below(600), alphabet);
    const Bytes new_data = random_bytes(rng, rng.below(600), alphabet);
    expect_round_trip(old_data, new_data);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(DiffBytes, RoundTripOnEditedPairs) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    const unsigned alphabet = std::array<unsigned, 4>{3, 16, 64, 256}[seed % 4];
    Bytes old_data = random_bytes(rng, rng.below(5000), alphabet);
    if (seed % 5 == 0) old_data.insert(old_data.begin() + static_cast<std::ptrdiff_t>(old_data.size() / 2), 3000, 0);
    const Bytes new_data = edited(rng, old_data, alphabet);
    expect_round_trip(old_data, new_data);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// A diff run longer than kDiffRunWrite is handed over in pieces of at most
// that size; the stream is the same as one write would give.
TEST(DiffBytes, LongDiffRunIsWrittenInPieces) {
  Rng rng(9);
  const Bytes old_data = random_bytes(rng, 2 * kDiffRunWrite + 12345);
  Bytes new_data = old_data;
  new_data[kDiffRunWrite + 7] ^= 0x80;
  VectorSink sink;
  ASSERT_TRUE(diff_bytes(old_data, new_data, sink).ok());
  // One entry: control block, three pieces of the diff run, empty extra run.
  ASSERT_EQ(sink.writes.size(), 5u);
  EXPECT_EQ(sink.writes[0].size(), kControlEntrySize);
  EXPECT_EQ(sink.writes[1].size(), kDiffRunWrite);
  EXPECT_EQ(sink.writes[2].size(), kDiffRunWrite);
  EXPECT_EQ(sink.writes[3].size(), 12345u);
  EXPECT_TRUE(sink.writes[4].empty());
  Bytes expected_diff(new_data.size(), 0);
  expected_diff[kDiffRunWrite + 7] = 0x80;
  Bytes diff;
  for (std::size_t w = 1; w <= 3; ++w) diff.insert(diff.end(), sink.writes[w].begin(), sink.writes[w].end());
  EXPECT_TRUE(diff == expected_diff);
}

}  // namespace
}  // namespace bindelta
