// Comparing while applying: patch_matches must answer exactly what applying
// the stream and comparing the result would, and fail exactly where
// apply_patch fails. Also the pieces a long diff run is written in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "diff/diff_bytes.h"
#include "diff/patch_stream.h"
#include "patch/apply_patch.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out at most `chunk` bytes a read.
class MemorySource : public ByteSource {
 public:
  MemorySource(const Bytes& data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  IoResult<std::size_t> read(MutableByteSpan dst) override {
    const std::size_t n = std::min({dst.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }

 private:
  const Bytes& data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class CollectingSink : public ByteSink {
 public:
  IoResult<> write_all(ByteSpan data) override {
    writes.emplace_back(data.begin(), data.end());
    stream.insert(stream.end(), data.begin(), data.end());
    return ok();
  }
  std::vector<Bytes> writes;
  Bytes stream;
};

Bytes random_bytes(std::mt19937& rng, std::size_t len, unsigned alphabet) {
  Bytes d(len);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng() % alphabet);
  return d;
}

Bytes stream_of(const Bytes& old_data, const Bytes& new_data) {
  CollectingSink sink;
  EXPECT_TRUE(diff_bytes(old_data, new_data, sink).ok());
  return sink.stream;
}

// What applying and then comparing says: the bool, or the error's text.
std::string by_applying(const Bytes& old_data, const Bytes& stream, const Bytes& expected, std::size_t chunk) {
  MemorySource source(stream, chunk);
  ByteBuffer out;
  auto r = apply_patch(old_data, source, out);
  if (!r.ok()) return "error: " + r.error().text();
  return Bytes(out.data(), out.data() + out.size()) == expected ? "true" : "false";
}

std::string by_comparing(const Bytes& old_data, const Bytes& stream, const Bytes& expected, std::size_t chunk) {
  MemorySource source(stream, chunk);
  auto r = patch_matches(old_data, source, expected);
  if (!r.ok()) return "error: " + r.error().text();
  return *r ? "true" : "false";
}

TEST(PatchMatches, AgreesWithApplyingOnEditedPairs) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const Bytes old_data = random_bytes(rng, rng() % 4000, seed % 2 ? 4 : 256);
    Bytes new_data = old_data;
    for (int e = 0; e < 5 && !new_data.empty(); ++e) new_data[rng() % new_data.size()] ^= 0x55;
    const Bytes extra = random_bytes(rng, rng() % 50, 256);
    new_data.insert(new_data.begin() + static_cast<std::ptrdiff_t>(new_data.size() / 2), extra.begin(), extra.end());
    const Bytes stream = stream_of(old_data, new_data);

    std::vector<std::pair<std::string, Bytes>> candidates = {{"the new data", new_data}, {"nothing", {}}};
    if (!new_data.empty()) {
      Bytes flipped = new_data;
      flipped[rng() % flipped.size()] ^= 1;
      candidates.emplace_back("one byte changed", flipped);
      candidates.emplace_back("one byte short", Bytes(new_data.begin(), new_data.end() - 1));
    }
    Bytes longer = new_data;
    longer.push_back(0);
    candidates.emplace_back("one byte longer", longer);
    for (const auto& [name, expected] : candidates) {
      for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
        EXPECT_EQ(by_comparing(old_data, stream, expected, chunk), by_applying(old_data, stream, expected, chunk))
            << name << ", reads of " << chunk;
      }
    }
    EXPECT_EQ(by_comparing(old_data, stream, new_data, SIZE_MAX), "true");
  }
}

// Cut short anywhere, or with a diff run past the old data or a seek before
// it, the stream fails the same way under both.
TEST(PatchMatches, FailsWhereApplyingFails) {
  std::mt19937 rng(3);
  const Bytes old_data = random_bytes(rng, 300, 256);
  Bytes new_data = old_data;
  new_data[100] ^= 1;
  new_data.insert(new_data.begin() + 200, 20, 0x41);
  const Bytes stream = stream_of(old_data, new_data);
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    const Bytes cut_stream(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(by_comparing(old_data, cut_stream, new_data, 5), by_applying(old_data, cut_stream, new_data, 5))
        << "cut at " << cut;
  }
  const auto with_entry = [&](ControlEntry entry, std::size_t payload) {
    const ControlBlock block = encode_control(entry);
    Bytes s(block.begin(), block.end());
    s.insert(s.end(), payload, 0);
    return s;
  };
  const Bytes corrupt[] = {
      with_entry({301, 0, 0}, 301),    // diff run past the old data
      with_entry({301, 0, 0}, 10),     // ... and cut short inside it
      with_entry({10, 0, -11}, 10),    // seek before the old data
      with_entry({INT64_MAX, INT64_MAX, 0}, 0),
  };
  for (const Bytes& s : corrupt) {
    const std::string applying = by_applying(old_data, s, new_data, SIZE_MAX);
    EXPECT_EQ(applying.rfind("error: ", 0), 0u) << applying;
    EXPECT_EQ(by_comparing(old_data, s, new_data, SIZE_MAX), applying);
  }
}

// A diff run longer than kDiffRunWrite is handed over in pieces of at most
// that size; the stream is the same as one write would give.
TEST(DiffBytes, LongDiffRunIsWrittenInPieces) {
  std::mt19937 rng(9);
  const Bytes old_data = random_bytes(rng, 2 * kDiffRunWrite + 12345, 256);
  Bytes new_data = old_data;
  new_data[kDiffRunWrite + 7] ^= 0x80;
  CollectingSink sink;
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
