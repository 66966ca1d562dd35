// The second patch format's layouts: files of layout 0 and their guard,
// streams in several frames, one body stored or in frames, each layout read a
// few bytes at a time, and the first bytes that tell the formats apart.
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/patch_format2.h"
#include "common/sha256.h"
#include "io/format2_file.h"
#include "io/format2_reader.h"
#include "ops/format2.h"
#include "ops/new_data.h"
#include "support/format2_patches.h"
#include "support/random.h"

namespace bindelta {
namespace {

using testing_support::Bytes;
using testing_support::SmallPatch;
using testing_support::apply2;
using testing_support::first_format_apply;
using testing_support::format2_patch;

TEST(Format2DamageTest, FilesOfLayout0AreReadAndTheirGuardChecked) {
  // Layout 0: the guard opens the first stream and the frames carry their
  // magic numbers (here one frame, the other streams stored as they are).
  const SmallPatch small;
  auto good = decode_format2_file(small.patch, small.old_data);
  ASSERT_TRUE(good.ok());
  std::array<Bytes, kFormat2Streams> frames;
  Format2Header header = good->header;
  header.layout1 = false;
  header.one_body = false;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    const ByteSpan bytes = good->streams[s].bytes();
    frames[s] = Bytes(bytes.begin(), bytes.end());
    header.raw_size[s] = frames[s].size();
  }
  const Bytes lengths = frames[kDiffLens];
  frames[kDiffLens].resize(ZSTD_compressBound(lengths.size()));
  frames[kDiffLens].resize(
      ZSTD_compress(frames[kDiffLens].data(), frames[kDiffLens].size(), lengths.data(), lengths.size(), 3));
  const Bytes layout0 = *assemble_format2_file(header, frames);
  auto rebuilt = apply2(small.old_data, layout0);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  EXPECT_EQ(*rebuilt, small.new_data);
  ByteBuffer first;
  auto r = first_format_apply(small.old_data, layout0, first);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid data");
  EXPECT_EQ(first.size(), 0u);

  // Without the guard (stored, so that the check alone is redone).
  frames[kDiffLens] = lengths;
  frames[kDiffLens][23] = 0;
  ASSERT_FALSE(apply2(small.old_data, *assemble_format2_file(header, frames)).ok());
  frames[kDiffLens][23] = 0x80;
  ASSERT_TRUE(apply2(small.old_data, *assemble_format2_file(header, frames)).ok());
  // Layout 1 with a first byte a first-format reader could take for a frame.
  header.layout1 = true;
  frames[kDiffLens].assign(lengths.begin() + kControlEntrySize, lengths.end());
  header.raw_size[kDiffLens] = frames[kDiffLens].size();
  auto magicless = compress_frame(frames[kDiffLens], StreamCompression{3});
  ASSERT_TRUE(magicless.ok());
  frames[kDiffLens] = *magicless;
  ASSERT_TRUE(apply2(small.old_data, *assemble_format2_file(header, frames)).ok());
  Bytes marked = *assemble_format2_file(header, frames);
  const std::size_t body = marked.size() - std::accumulate(frames.begin(), frames.end(), std::size_t{0},
                                                           [](std::size_t n, const Bytes& f) { return n + f.size(); });
  marked[body] |= 0x10;
  EXPECT_FALSE(apply2(small.old_data, marked).ok());
  // The same with the check made right over the changed byte (which the
  // frame's decoder would ignore): refused for that first byte alone.
  const std::size_t payload = get_u32_le(marked.data() + 4);
  Sha256 check;
  check.update(ByteSpan(marked).subspan(kSkippableHeaderSize, payload - kFormat2CheckSize));
  check.update(ByteSpan(marked).subspan(body));
  const Sha256Digest digest = check.finish();
  std::copy_n(digest.begin(), kFormat2CheckSize, marked.begin() + kSkippableHeaderSize + payload - kFormat2CheckSize);
  EXPECT_FALSE(decode_format2_file(marked, small.old_data).ok());
  EXPECT_FALSE(apply2(small.old_data, marked).ok());
}

// A stream in several frames: they must decode one after another to
// exactly its length, and an extra bytes' frame made with the old data as
// prefix must be the only one (the prefix serves one frame). Both readers
// agree on each file.
// A file both readers take, rebuilding the small pair's new data, or both
// refuse as damaged.
void expect_read_or_refused(const Bytes& file, const SmallPatch& small, bool reads, const char* name) {
  EXPECT_EQ(decode_format2_file(file, small.old_data).ok(), reads) << name;
  auto rebuilt = apply2(small.old_data, file);
  ASSERT_EQ(rebuilt.ok(), reads) << name;
  if (reads) {
    EXPECT_EQ(*rebuilt, small.new_data) << name;
  } else {
    EXPECT_EQ(rebuilt.error().text(), "invalid data") << name;
  }
}

// The small pair with a line at the end of the new file that the old one
// has not, so that its patch has extra bytes.
SmallPatch with_a_new_line() {
  SmallPatch small;
  const Bytes more = testing_support::bytes_of("and a last line of text the old file has not, with words of its own\n");
  small.new_data.insert(small.new_data.end(), more.begin(), more.end());
  small.patch = format2_patch(small.old_data, small.new_data);
  return small;
}

TEST(Format2DamageTest, StreamsInSeveralFrames) {
  const SmallPatch small = with_a_new_line();
  auto good = decode_format2_file(small.patch, small.old_data);
  ASSERT_TRUE(good.ok());
  std::array<Bytes, kFormat2Streams> streams;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    const ByteSpan bytes = good->streams[s].bytes().subspan(s == kDiffLens ? kControlEntrySize : 0);
    streams[s] = Bytes(bytes.begin(), bytes.end());
  }
  const Bytes& extra = streams[kExtraBytes];
  ASSERT_GE(extra.size(), 40u);
  const ByteSpan first = ByteSpan(extra).first(extra.size() / 2);
  const ByteSpan second = ByteSpan(extra).subspan(extra.size() / 2);
  const auto frame = [](ByteSpan data, const StreamCompression& options) {
    auto f = compress_frame(data, options);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : Bytes{};
  };
  const auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const StreamCompression plain{3};
  const StreamCompression prefixed = prefix_compression(3, small.old_data, first.size());
  const struct {
    const char* name;
    Bytes frames;
    std::uint64_t raw_size;
    bool extra_prefix;
    bool reads;
  } cases[] = {
      {"two frames", joined({frame(first, plain), frame(second, plain)}), extra.size(), false, true},
      {"three, one of them empty", joined({frame(first, plain), frame({}, plain), frame(second, plain)}),
       extra.size(), false, true},
      {"an empty frame after the length", joined({frame(extra, plain), frame({}, plain)}), extra.size(), false, false},
      {"a frame after the length", joined({frame(extra, plain), frame(second, plain)}), extra.size(), false, false},
      {"the frames one byte short", joined({frame(first, plain), frame(second.first(second.size() - 1), plain)}),
       extra.size(), false, false},
      {"a prefixed frame alone", frame(extra, prefix_compression(3, small.old_data, extra.size())), extra.size(),
       true, true},
      {"a prefixed frame, then another", joined({frame(first, prefixed), frame(second, plain)}), extra.size(), true,
       false},
  };
  for (const auto& c : cases) {
    Format2Header header = good->header;
    header.one_body = false;
    header.extra_prefix = c.extra_prefix;
    std::array<Bytes, kFormat2Streams> frames;
    for (std::size_t s = 0; s < kFormat2Streams; ++s) {
      frames[s] = s == kDiffLens ? frame(streams[s], plain) : streams[s];
      header.raw_size[s] = streams[s].size();
    }
    frames[kExtraBytes] = c.frames;
    header.raw_size[kExtraBytes] = c.raw_size;
    ASSERT_NE(c.frames.size(), c.raw_size) << c.name;
    const Bytes file = *assemble_format2_file(header, frames);
    expect_read_or_refused(file, small, c.reads, c.name);
  }
}

// A one body: the streams one after another, stored or in frames that
// decode to exactly their sum; each stream's decoder skips to its place.
TEST(Format2DamageTest, OneBodyStoredOrInFrames) {
  const SmallPatch small = with_a_new_line();
  auto good = decode_format2_file(small.patch, small.old_data);
  ASSERT_TRUE(good.ok());
  Format2Header header = good->header;
  header.one_body = true;
  header.extra_prefix = false;
  Bytes all;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    const ByteSpan bytes = good->streams[s].bytes().subspan(s == kDiffLens ? kControlEntrySize : 0);
    all.insert(all.end(), bytes.begin(), bytes.end());
    header.raw_size[s] = bytes.size();
  }
  ASSERT_EQ(all[0] & kFirstByteClear, 0);
  const auto frame = [](ByteSpan data) {
    auto f = compress_frame(data, StreamCompression{3});
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : Bytes{};
  };
  const auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const ByteSpan span(all);
  const std::size_t half = header.raw_size[kDiffLens] + header.raw_size[kExtraLens] + 1;
  Bytes longer = all;
  longer.push_back(7);
  const struct {
    const char* name;
    Bytes body;
    std::function<void(Format2Header&)> change;
    bool reads;
  } cases[] = {
      {"stored", all, [](auto&) {}, true},
      {"one frame", frame(all), [](auto&) {}, true},
      {"two frames cut inside a stream", joined({frame(span.first(half)), frame(span.subspan(half))}),
       [](auto&) {}, true},
      {"a byte more than the streams", frame(longer), [](auto&) {}, false},
      {"a byte fewer", frame(span.first(all.size() - 1)), [](auto&) {}, false},
      {"an empty frame after them", joined({frame(all), frame({})}), [](auto&) {}, false},
  };
  for (const auto& c : cases) {
    Format2Header h = header;
    c.change(h);
    std::array<Bytes, kFormat2Streams> frames;
    frames[kDiffLens] = c.body;
    const Bytes file = *assemble_format2_file(h, frames);
    expect_read_or_refused(file, small, c.reads, c.name);
    // A body in frames as long as the streams would read as stored.
    if (c.body.size() == all.size() && c.body != all) ADD_FAILURE() << c.name;
  }
}

// A patch file that gives a few bytes at a time, as a reader of a file
// may: frames and bodies whose bytes arrive in pieces.
class Trickle final : public PositionedSource {
 public:
  explicit Trickle(ByteSpan data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  IoResult<ByteSpan> view(std::uint64_t position, std::size_t length) override {
    const auto at = static_cast<std::size_t>(position);
    return data_.subspan(at, std::min({length, data_.size() - at, std::size_t{5}}));
  }
  std::unique_ptr<PositionedSource> another(std::size_t = 0) const override {
    return std::make_unique<Trickle>(data_);
  }

 private:
  ByteSpan data_;
};

TEST(Format2Test, EachLayoutReadInSmallPieces) {
  // One body, streams apart with a stream in several frames, and layout 0.
  testing_support::Rng rng(5);
  const SmallPatch small;
  const Bytes empty;
  const Bytes long_extra = testing_support::random_bytes(rng, (std::size_t{5} << 18) + 99, 2);
  auto good = decode_format2_file(small.patch, small.old_data);
  ASSERT_TRUE(good.ok());
  Format2Header header = good->header;
  header.layout1 = false;
  header.one_body = false;
  std::array<Bytes, kFormat2Streams> stored;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    const ByteSpan bytes = good->streams[s].bytes();
    stored[s] = Bytes(bytes.begin(), bytes.end());
    header.raw_size[s] = stored[s].size();
  }
  const struct {
    const char* name;
    const Bytes& old_data;
    const Bytes& new_data;
    Bytes patch;
  } cases[] = {
      {"one body", small.old_data, small.new_data, small.patch},
      {"frames of 1 MiB", empty, long_extra, format2_patch(empty, long_extra, 1)},
      {"layout 0", small.old_data, small.new_data, *assemble_format2_file(header, stored)},
  };
  for (const auto& c : cases) {
    auto whole = read_format2_header(c.patch);
    ASSERT_TRUE(whole.ok()) << c.name;
    EXPECT_EQ(whole->one_body, &c.patch == &cases[0].patch) << c.name;
    if (&c.new_data == &long_extra) {
      ASSERT_GT(whole->raw_size[kExtraBytes], std::uint64_t{1} << 20);
      ASSERT_LT(whole->frame_size[kExtraBytes], whole->raw_size[kExtraBytes]);
    }
    BytesAt old(c.old_data);
    Trickle patch(c.patch);
    auto read = read_format2_header(patch, nullptr);
    ASSERT_TRUE(read.ok()) << c.name;
    ByteBuffer out;
    AppendSink sink(out);
    auto r = apply_format2(old, patch, *read, sink, nullptr, UINT64_MAX, nullptr);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_TRUE(std::equal(out.bytes().begin(), out.bytes().end(), c.new_data.begin(), c.new_data.end())) << c.name;
  }
}

TEST(Format2Test, FirstBytesTellTheFormats) {
  const SmallPatch small;
  EXPECT_TRUE(is_format2(small.patch));
  EXPECT_TRUE(is_format2(ByteSpan(small.patch).first(kFormatProbeSize)));
  EXPECT_FALSE(is_format2(ByteSpan(small.patch).first(kFormatProbeSize - 1)));
  Bytes other_skippable = small.patch;
  other_skippable[kSkippableHeaderSize] = 'X';
  EXPECT_FALSE(is_format2(other_skippable));
  const Bytes first_format = {0x28, 0xB5, 0x2F, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(is_format2(first_format));
}

}  // namespace
}  // namespace bindelta
