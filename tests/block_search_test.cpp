// The bounded search (diff/block_search.h) against the full index, on the
// generated pairs and on files past 4 GiB, and its choice by the diff
// operation under a memory limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/control.h"
#include "common/patch_stream.h"
#include "diff/block_search.h"
#include "diff/diff_bytes.h"
#include "io/container.h"
#include "io/file.h"
#include "ops/diff_files.h"
#include "ops/options.h"
#include "support/digest_pairs.h"
#include "support/random.h"
#include "support/reference.h"
#include "support/streams.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::VectorSink;

struct StreamFacts {
  std::uint64_t entries = 0;
  std::uint64_t extra = 0;
};

// Walks a stream as the patcher would, checking what every writer of
// streams promises: each diff run within the old data, the old position
// within it after every entry, the runs adding up to the new data.
StreamFacts check_stream(const Bytes& stream, std::uint64_t old_size, std::uint64_t new_size) {
  StreamFacts facts;
  std::int64_t o = 0;
  std::uint64_t out = 0;
  for (std::size_t at = 0; at < stream.size();) {
    EXPECT_LE(at + 24, stream.size());
    if (at + 24 > stream.size()) break;
    const DecodedControl c = decode_control(std::span<const std::uint8_t, 24>(stream.data() + at, 24));
    EXPECT_GE(o, 0);
    EXPECT_LE(static_cast<std::uint64_t>(o) + c.diff_len, old_size);
    o += static_cast<std::int64_t>(c.diff_len) + c.seek;
    EXPECT_GE(o, 0);
    EXPECT_LE(o, static_cast<std::int64_t>(old_size));
    out += c.diff_len + c.extra_len;
    facts.extra += c.extra_len;
    ++facts.entries;
    at += 24 + c.diff_len + c.extra_len;
  }
  EXPECT_EQ(out, new_size);
  return facts;
}

Bytes bounded_stream(const Bytes& old_data, const Bytes& new_data, std::uint64_t block, unsigned threads = 0) {
  MemoryInput old_input(old_data);
  MemoryInput new_input(new_data);
  VectorSink sink;
  EXPECT_TRUE(block_search_diff(old_input, new_input, block, sink, nullptr, threads));
  return sink.stream();
}

std::vector<testing_support::DigestPair> all_pairs() {
  std::vector<testing_support::DigestPair> pairs;
  for (auto make : {testing_support::random_pairs, testing_support::edited_pairs, testing_support::structured_pairs,
                    testing_support::periodic_pairs, testing_support::threaded_pairs}) {
    for (auto& pair : make()) pairs.push_back(std::move(pair));
  }
  return pairs;
}

TEST(BlockSearch, RebuildsEveryGeneratedPairAtEveryBlockSize) {
  for (const auto& pair : all_pairs()) {
    for (const std::uint64_t block : {kMinSearchBlock, std::uint64_t{64}, std::uint64_t{4096}, kMaxSearchBlock}) {
      SCOPED_TRACE(pair.name + ", block " + std::to_string(block));
      const Bytes stream = bounded_stream(pair.old_data, pair.new_data, block);
      check_stream(stream, pair.old_data.size(), pair.new_data.size());
      const auto applied = testing_support::reference_apply(pair.old_data, stream);
      ASSERT_TRUE(applied.ok) << applied.error;
      ASSERT_EQ(applied.output, pair.new_data);
      if (pair.new_data.empty()) EXPECT_TRUE(stream.empty());
    }
  }
}

// Round trips alone would pass a search that never matches: on the pairs of
// a few MiB with edits, what the full index copies the bounded search must
// copy nearly as well.
TEST(BlockSearch, FindsWhatTheFullIndexFindsOnEditedPairs) {
  for (const auto& pair : testing_support::threaded_pairs()) {
    SCOPED_TRACE(pair.name);
    VectorSink full;
    ASSERT_TRUE(diff_bytes(pair.old_data, pair.new_data, full));
    const StreamFacts by_index = check_stream(full.stream(), pair.old_data.size(), pair.new_data.size());
    const StreamFacts by_blocks =
        check_stream(bounded_stream(pair.old_data, pair.new_data, 64), pair.old_data.size(), pair.new_data.size());
    EXPECT_LE(by_blocks.extra, by_index.extra + pair.new_data.size() / 100);
  }
}

// Edits of every kind along a long file: each is covered by a few entries,
// a changed byte by a diff byte rather than a new entry.
TEST(BlockSearch, ChangedBytesStayInsideTheDiffRun) {
  testing_support::Rng rng(7);
  const Bytes old_data = testing_support::random_bytes(rng, 3 << 20);
  Bytes new_data = old_data;
  for (std::size_t at = 5000; at < new_data.size(); at += 100000) new_data[at] ^= 0x40;
  const Bytes stream = bounded_stream(old_data, new_data, 256);
  const StreamFacts facts = check_stream(stream, old_data.size(), new_data.size());
  EXPECT_EQ(facts.extra, 0u);
  // One entry a segment (a match ends at a segment's end) and a few more.
  EXPECT_LE(facts.entries, new_data.size() / kBlockSearchSegment + 4);
  EXPECT_EQ(testing_support::reference_apply(old_data, stream).output, new_data);
}

Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The new file is searched in segments, each on its own, and their streams
// joined: at each seam the entry before must seek to where the next
// segment's first entry starts. Each case's stream rebuilds the new data,
// copies what it should, and is the same bytes on one thread as on four.
TEST(BlockSearch, SegmentsJoinAtTheirSeams) {
  constexpr std::size_t kSeg = kBlockSearchSegment;
  testing_support::Rng rng(17);
  const Bytes old_data = testing_support::random_bytes(rng, 4 * kSeg);
  const Bytes noise = testing_support::random_bytes(rng, 2 * kSeg);
  struct Case {
    const char* name;
    Bytes new_data;
    std::uint64_t max_extra;  // of the stream's extra bytes
  };
  const Case cases[] = {
      // One match across two seams, at an old offset that no segment
      // shares with the new file.
      {"a match across seams", slice(old_data, 12345, 12345 + 2 * kSeg + 5000), 0},
      // The middle segment matches nothing: its bytes are extra, and the
      // segment after it starts at another old position than it ends at.
      {"a segment with no match",
       joined({slice(old_data, kSeg, 2 * kSeg), slice(noise, 0, kSeg), slice(old_data, 100, kSeg + 100)}), kSeg},
      // An extra run across a seam, between matches at different old
      // offsets.
      {"an extra run across a seam",
       joined({slice(old_data, 5000, 5000 + kSeg - 1000), slice(noise, 0, 2000), slice(old_data, 2 * kSeg, 3 * kSeg)}),
       2000},
      // Matches that move back and forth across the old data, and a change
      // on each side of a seam.
      {"seeks both ways", [&] {
         Bytes d = joined({slice(old_data, 3 * kSeg, 3 * kSeg + kSeg / 2), slice(old_data, 7, kSeg + 7),
                           slice(old_data, 2 * kSeg, 3 * kSeg)});
         d[kSeg - 3] ^= 1;
         d[kSeg + 2] ^= 1;
         return d;
       }(),
       0},
      // A last segment shorter than a block, after one of a few bytes more.
      {"a last short segment", slice(old_data, 999, 999 + 2 * kSeg + 5), 5},
      {"a last segment of a few KiB", joined({slice(old_data, 0, kSeg), slice(old_data, 50000, 50000 + 3000)}), 0},
      {"extra bytes up to the last byte", joined({slice(old_data, 64, 64 + kSeg), slice(noise, 0, 777)}), 777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = bounded_stream(old_data, c.new_data, 64, 4);
    const StreamFacts facts = check_stream(stream, old_data.size(), c.new_data.size());
    EXPECT_LE(facts.extra, c.max_extra);
    const auto applied = testing_support::reference_apply(old_data, stream);
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_EQ(applied.output, c.new_data);
    EXPECT_EQ(bounded_stream(old_data, c.new_data, 64, 1), stream);
  }
}

// The segments are fixed by size: one thread, two and four write the same
// stream on pairs of many segments with edits of every kind.
TEST(BlockSearch, TheStreamDoesNotDependOnTheThreads) {
  for (const auto& pair : testing_support::threaded_pairs()) {
    SCOPED_TRACE(pair.name);
    const Bytes one = bounded_stream(pair.old_data, pair.new_data, 32, 1);
    EXPECT_EQ(testing_support::reference_apply(pair.old_data, one).output, pair.new_data);
    for (const unsigned threads : {2u, 4u}) EXPECT_EQ(bounded_stream(pair.old_data, pair.new_data, 32, threads), one);
  }
}

class FailingInput final : public PositionedInput {
 public:
  FailingInput(ByteSpan data, std::uint64_t fail_from) : data_(data), fail_from_(fail_from) {}
  std::uint64_t size() const override { return data_.size(); }
  IoResult<> read_at(std::uint64_t offset, MutableByteSpan dst) override {
    if (offset + dst.size() > fail_from_) return IoError::from_errno(EIO, "read");
    return MemoryInput(data_).read_at(offset, dst);
  }

 private:
  ByteSpan data_;
  std::uint64_t fail_from_;
};

TEST(BlockSearch, FailsWithTheFirstErrorOfAReadTheSinkOrTheControl) {
  testing_support::Rng rng(9);
  const Bytes old_data = testing_support::random_bytes(rng, 1 << 20);
  const Bytes new_data = testing_support::edited(rng, old_data, 256, 50);
  {
    FailingInput old_input(old_data, 1000);
    MemoryInput new_input(new_data);
    VectorSink sink;
    auto r = block_search_diff(old_input, new_input, 64, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EIO);
  }
  {
    MemoryInput old_input(old_data);
    FailingInput new_input(new_data, new_data.size() / 2);
    VectorSink sink;
    auto r = block_search_diff(old_input, new_input, 64, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EIO);
  }
  {
    MemoryInput old_input(old_data);
    MemoryInput new_input(new_data);
    VectorSink sink(2);
    auto r = block_search_diff(old_input, new_input, 64, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to write whole buffer");
    EXPECT_EQ(sink.attempts, 3u);
  }
  {
    MemoryInput old_input(old_data);
    MemoryInput new_input(new_data);
    VectorSink sink;
    Control control;
    control.stop();
    auto r = block_search_diff(old_input, new_input, 64, sink, &control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::Aborted);
  }
}

TEST(BlockSearch, TheBlockGrowsAsTheBudgetShrinks) {
  const std::uint64_t old_size = std::uint64_t{1} << 30;
  EXPECT_EQ(block_search_bytes(old_size, 16), (old_size / 16) * 16 + kBlockSearchBuffers);
  EXPECT_EQ(block_size_for(old_size, block_search_bytes(old_size, 16)), 16u);
  EXPECT_EQ(block_size_for(old_size, block_search_bytes(old_size, 16) - 1), 32u);
  EXPECT_EQ(block_size_for(old_size, block_search_bytes(old_size, kMaxSearchBlock)), kMaxSearchBlock);
  EXPECT_FALSE(block_size_for(old_size, block_search_bytes(old_size, kMaxSearchBlock) - 1));
  // Blocks are numbered in 32 bits.
  EXPECT_EQ(block_search_bytes(std::uint64_t{1} << 40, 16), UINT64_MAX);
}

class DiffWays : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("bindelta-block-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The patch stream inside the first-format patch file at `name`.
  Bytes stream_of(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoder = create_decoder(ByteSpan(file));
    EXPECT_TRUE(decoder);
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
      auto got = decoder.value().read(buf);
      EXPECT_TRUE(got);
      if (!got || got.value() == 0) break;
      out.insert(out.end(), buf, buf + got.value());
    }
    return out;
  }

  void write(const std::string& name, const Bytes& data) {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }

  fs::path dir_;
};

// Between the full index's need and the bounded search's, the diff takes
// the bounded search; with room for the index, the patch is the same bytes
// as without a limit.
TEST_F(DiffWays, ALimitBelowTheIndexTakesTheBoundedSearch) {
  testing_support::Rng rng(11);
  const Bytes old_data = testing_support::random_bytes(rng, 8 << 20);
  const Bytes new_data = testing_support::edited(rng, old_data, 256, 200);
  write("old", old_data);
  write("new", new_data);
  ASSERT_TRUE(diff_files(path("old"), path("new"), path("plain")));

  const std::uint64_t full = diff_memory_need(old_data.size(), new_data.size(), kFormat1);
  const std::uint64_t bounded = bounded_diff_memory_need(old_data.size(), new_data.size(), kFormat1, 3, 16);
  ASSERT_LT(bounded, full);
  for (const std::uint64_t limit : {full, full - 1, bounded}) {
    SCOPED_TRACE(limit);
    Control control;
    DiffOptions options;
    options.memory_limit = limit;
    options.control = &control;
    ASSERT_TRUE(diff_files(path("old"), path("new"), path("patch"), options));
    const Bytes stream = stream_of("patch");
    EXPECT_EQ(testing_support::reference_apply(old_data, stream).output, new_data);
    if (limit == full) {
      EXPECT_EQ(control.variant(), kDiffFullIndex);
      EXPECT_EQ(stream, stream_of("plain"));
    } else {
      EXPECT_EQ(control.variant(), kDiffBlockSearch);
      EXPECT_EQ(control.total(kBlockHashPhase), old_data.size());
      EXPECT_EQ(control.done(kBlockMatchPhase), new_data.size());
    }
  }
}

// A sparse old file of 5 GiB with a few MiB of data past 4 GiB, and a new
// file made of that data moved about: positions, lengths and seeks past
// 2^31 and 2^32 in the stream.
TEST_F(DiffWays, PastFourGiBInASparseFile) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const std::uint64_t old_size = 5 * kGiB;
  testing_support::Rng rng(13);
  const Bytes a = testing_support::random_bytes(rng, 3 << 20);
  const Bytes b = testing_support::random_bytes(rng, 1 << 20);
  {
    FileHandle file(::open(path("old").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(old_size)), 0);
    ASSERT_EQ(::pwrite(file.get(), b.data(), b.size(), static_cast<off_t>(2 * kGiB + 12345)),
              static_cast<ssize_t>(b.size()));
    ASSERT_EQ(::pwrite(file.get(), a.data(), a.size(), static_cast<off_t>(4 * kGiB + 777)),
              static_cast<ssize_t>(a.size()));
  }
  // The second half of a, then b with a changed byte, then the first half.
  Bytes new_data(a.begin() + a.size() / 2, a.end());
  Bytes changed = b;
  changed[1000] ^= 1;
  new_data.insert(new_data.end(), changed.begin(), changed.end());
  new_data.insert(new_data.end(), a.begin(), a.begin() + a.size() / 2);
  write("new", new_data);

  Control control;
  DiffOptions options;
  options.memory_limit = std::uint64_t{64} << 20;
  options.control = &control;
  ASSERT_TRUE(diff_files(path("old"), path("new"), path("patch"), options));
  EXPECT_EQ(control.variant(), kDiffBlockSearch);
  const Bytes stream = stream_of("patch");
  const StreamFacts facts = check_stream(stream, old_size, new_data.size());
  EXPECT_EQ(facts.extra, 0u);

  // Applied by positioned reads of the old file.
  FileHandle old_file(::open(path("old").c_str(), O_RDONLY));
  Bytes rebuilt;
  std::uint64_t o = 0;
  bool past_4g = false;
  for (std::size_t at = 0; at < stream.size();) {
    const DecodedControl c = decode_control(std::span<const std::uint8_t, 24>(stream.data() + at, 24));
    at += 24;
    Bytes old_run(c.diff_len);
    ASSERT_TRUE(read_exact_at(old_file, "old", o, old_run));
    for (std::size_t i = 0; i < c.diff_len; ++i) rebuilt.push_back(static_cast<std::uint8_t>(old_run[i] + stream[at + i]));
    at += c.diff_len;
    rebuilt.insert(rebuilt.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                   stream.begin() + static_cast<std::ptrdiff_t>(at + c.extra_len));
    at += c.extra_len;
    past_4g = past_4g || o >= 4 * kGiB;
    o = static_cast<std::uint64_t>(static_cast<std::int64_t>(o + c.diff_len) + c.seek);
  }
  EXPECT_TRUE(past_4g);
  EXPECT_EQ(rebuilt, new_data);
}

}  // namespace
}  // namespace bindelta
