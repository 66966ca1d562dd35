// Comparing while applying: patch_matches must answer exactly what applying
// the stream and comparing the result would, and fail exactly where
// apply_patch fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "diff/diff_bytes.h"
#include "common/patch_stream.h"
#include "patch/apply_patch.h"
#include "support/random.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using namespace testing_support;

Bytes stream_of(const Bytes& old_data, const Bytes& new_data) {
  VectorSink sink;
  EXPECT_TRUE(diff_bytes(old_data, new_data, sink).ok());
  return sink.stream();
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
    Rng rng(seed);
    const Bytes old_data = random_bytes(rng, rng.below(4000), seed % 2 ? 4 : 256);
    Bytes new_data = old_data;
    for (int e = 0; e < 5 && !new_data.empty(); ++e) new_data[rng.below(new_data.size())] ^= 0x55;
    const Bytes extra = random_bytes(rng, rng.below(50), 256);
    new_data.insert(new_data.begin() + static_cast<std::ptrdiff_t>(new_data.size() / 2), extra.begin(), extra.end());
    const Bytes stream = stream_of(old_data, new_data);

    std::vector<std::pair<std::string, Bytes>> candidates = {{"the new data", new_data}, {"nothing", {}}};
    if (!new_data.empty()) {
      Bytes flipped = new_data;
      flipped[rng.below(flipped.size())] ^= 1;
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
  Rng rng(3);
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

// Once the rebuilt data has passed the expected data's end (or differs from
// it), the answer can no longer be true, but it is false only if the rest of
// the stream applies: damage further on is still reported as an error, as
// applying and then comparing reports it.
TEST(PatchMatches, DamageAfterTheMismatchIsStillAnError) {
  const Bytes old_data(100, 0x20);
  const Bytes expected = bytes_of("abc");
  const auto entry = [](ControlEntry e, std::size_t payload) {
    const ControlBlock block = encode_control(e);
    Bytes s(block.begin(), block.end());
    s.insert(s.end(), payload, 0x01);
    return s;
  };
  const Bytes longer = entry({10, 5, 0}, 15);  // already past the 3 expected bytes
  const struct {
    const char* name;
    Bytes stream;
    const char* answer;
  } cases[] = {
      {"ends cleanly", longer, "false"},
      {"a diff run past the old data later", concat({longer, entry({91, 0, 0}, 91)}), "error: unexpected end of file"},
      {"a seek before the old data later", concat({longer, entry({0, 0, -11}, 0)}), "error: invalid data"},
      {"cut short inside a later header", concat({longer, Bytes(10, 0)}), "error: unexpected end of file"},
      {"a length past the expected end, cut short", entry({0, 1 << 20, 0}, 100), "error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
      EXPECT_EQ(by_comparing(old_data, c.stream, expected, chunk), c.answer) << c.name << ", reads of " << chunk;
      EXPECT_EQ(by_applying(old_data, c.stream, expected, chunk), c.answer) << c.name << ", reads of " << chunk;
    }
  }
}

}  // namespace
}  // namespace bindelta
