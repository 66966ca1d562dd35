// The second patch format: round trips through the whole writer and reader
// on the generated pairs, every truncation and byte change of small patches,
// what a reader of the first format makes of one, and the header's checks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zstd.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "common/patch_format2.h"
#include "common/sha256.h"
#include "diff/diff_bytes.h"
#include "diff/stream_split.h"
#include "io/container.h"
#include "io/format2_file.h"
#include "io/format2_reader.h"
#include "ops/format2.h"
#include "ops/new_data.h"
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

namespace bindelta {
namespace {

// A patch small enough to damage at every byte.
struct SmallPatch {
  Bytes old_data = testing_support::bytes_of("the old file, with a line of text\nand another line, then more text\n");
  Bytes new_data = testing_support::bytes_of("the new file, with a line of text\nand another line; then more text!\n");
  Bytes patch = format2_patch(old_data, new_data);
};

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

// A reader of the first format over `patch`: the container's decoder over
// an anonymous file holding it, then the applier.
IoResult<> first_format_apply(ByteSpan old_data, ByteSpan patch, ByteBuffer& rebuilt) {
  const int fd = ::memfd_create("patch", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, patch.data(), patch.size()), static_cast<ssize_t>(patch.size()));
  ::lseek(fd, 0, SEEK_SET);
  BD_ASSIGN(PatchDecoder decoder, create_decoder(FileHandle(fd)));
  return apply_patch(old_data, decoder, rebuilt);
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

// A stream in several frames: they must decode one after another to
// exactly its length, and an extra bytes' frame made with the old data as
// prefix must be the only one (the prefix serves one frame). Both readers
// agree on each file.
TEST(Format2DamageTest, StreamsInSeveralFrames) {
  SmallPatch small;
  const Bytes more = testing_support::bytes_of("and a last line of text the old file has not, with words of its own\n");
  small.new_data.insert(small.new_data.end(), more.begin(), more.end());
  small.patch = format2_patch(small.old_data, small.new_data);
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
    EXPECT_EQ(decode_format2_file(file, small.old_data).ok(), c.reads) << c.name;
    auto rebuilt = apply2(small.old_data, file);
    ASSERT_EQ(rebuilt.ok(), c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(*rebuilt, small.new_data) << c.name;
    } else {
      EXPECT_EQ(rebuilt.error().text(), "invalid data") << c.name;
    }
  }
}

// A one body: the streams one after another, stored or in frames that
// decode to exactly their sum; each stream's decoder skips to its place.
TEST(Format2DamageTest, OneBodyStoredOrInFrames) {
  SmallPatch small;
  const Bytes more = testing_support::bytes_of("and a last line of text the old file has not, with words of its own\n");
  small.new_data.insert(small.new_data.end(), more.begin(), more.end());
  small.patch = format2_patch(small.old_data, small.new_data);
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
    EXPECT_EQ(decode_format2_file(file, small.old_data).ok(), c.reads) << c.name;
    auto rebuilt = apply2(small.old_data, file);
    ASSERT_EQ(rebuilt.ok(), c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(*rebuilt, small.new_data) << c.name;
    } else {
      EXPECT_EQ(rebuilt.error().text(), "invalid data") << c.name;
    }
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
