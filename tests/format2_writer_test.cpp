// The second format's writer: diff and extra bytes read back from the new
// data after the search give the streams and the file the search's own
// bytes give, a new data that changed meanwhile is told, and the file does not depend on the number of
// cores it was compressed on.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "common/positioned_source.h"
#include "diff/diff_bytes.h"
#include "diff/stream_split.h"
#include "io/format2_file.h"
#include "ops/format2.h"
#include "support/digest_pairs.h"
#include "support/random.h"

namespace bindelta {
namespace {

using testing_support::Bytes;

// The splitter of the search of `new_data` against `old_data`.
void split(ByteSpan old_data, ByteSpan new_data, StreamSplitter& splitter) {
  ASSERT_TRUE(diff_bytes(old_data, new_data, splitter).ok());
  ASSERT_TRUE(splitter.finish().ok());
}

Bytes file_of(ByteSpan old_data, StreamSplitter& splitter, int level) {
  auto file = make_format2_patch(old_data, splitter, level);
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().text());
  return file.ok() ? *file : Bytes{};
}

// Streams of more than one frame in every candidate the writer tries: dense
// diff bytes (one in 8 changed) over 1.5 MiB, and 1.5 MiB of new bytes that
// compress, after 1.5 MiB that do not.
struct LongPair {
  Bytes old_data;
  Bytes new_data;
  LongPair() {
    testing_support::Rng rng(31);
    old_data = testing_support::random_bytes(rng, std::size_t{3} << 19);
    new_data = old_data;
    for (std::size_t i = 0; i < new_data.size(); i += 8) ++new_data[i];
    const Bytes noise = testing_support::random_bytes(rng, std::size_t{3} << 19);
    const Bytes text = testing_support::random_bytes(rng, std::size_t{3} << 19, 6);
    new_data.insert(new_data.end(), noise.begin(), noise.end());
    new_data.insert(new_data.end(), text.begin(), text.end());
  }
};

TEST(Format2WriterTest, RunsReadBackGiveTheSameStreamsAndFile) {
  auto pairs = testing_support::edited_pairs();
  for (auto* more : {testing_support::random_pairs, testing_support::structured_pairs}) {
    auto extra = more();
    pairs.insert(pairs.end(), extra.begin(), extra.end());
  }
  const LongPair long_pair;
  pairs.push_back({"long", long_pair.old_data, long_pair.new_data});
  const SplitOptions settings[] = {{}, {.merge = false}, {.merge_short = 0}, {.merge_gap = 64}, {.keep_raw_diff = true}};
  for (const auto& pair : pairs) {
    for (const SplitOptions& base : settings) {
      // The long pair (for frames of read-back bytes) under the default only.
      if (pair.name == "long" && &base != &settings[0]) continue;
      SCOPED_TRACE(pair.name + " merge " + std::to_string(base.merge) + " short " +
                   std::to_string(base.merge_short) + " gap " + std::to_string(base.merge_gap) + " raw " +
                   std::to_string(base.keep_raw_diff));
      StreamSplitter bytes(pair.old_data, base);
      split(pair.old_data, pair.new_data, bytes);
      SplitOptions with_read_back = base;
      with_read_back.read_back = true;
      StreamSplitter read_back(pair.old_data, with_read_back);
      split(pair.old_data, pair.new_data, read_back);
      // Until they are read back the splitter holds none of the diff and
      // extra bytes (but where a merge gap may need them).
      if (base.merge_gap == 0) {
        for (const Format2Stream s : {kDiffRuns, kDiffBytes, kExtraBytes}) {
          EXPECT_TRUE(read_back.streams()[s].empty()) << "stream " << s;
        }
        EXPECT_TRUE(read_back.raw_diff().empty());
      } else {
        EXPECT_EQ(read_back.streams(), bytes.streams());
      }
      BytesAt new_data(pair.new_data);
      auto same = read_back.read_back(new_data);
      ASSERT_TRUE(same.ok());
      EXPECT_TRUE(*same);
      ASSERT_EQ(read_back.streams(), bytes.streams());
      ASSERT_EQ(read_back.raw_diff(), bytes.raw_diff());
      EXPECT_EQ(read_back.new_hash(), bytes.new_hash());
      EXPECT_EQ(read_back.diff_size(), bytes.diff_size());
      ASSERT_EQ(file_of(pair.old_data, read_back, 1), file_of(pair.old_data, bytes, 1));
    }
  }
}

TEST(Format2WriterTest, RunsReadBackFromNewDataThatChangedAreRefused) {
  testing_support::Rng rng(5);
  const Bytes old_data = testing_support::random_bytes(rng, 4096, 16);
  Bytes new_data = old_data;
  const Bytes inserted = testing_support::random_bytes(rng, 3000);
  new_data.insert(new_data.begin() + 2000, inserted.begin(), inserted.end());
  const auto gathered = [&](ByteSpan now) {
    StreamSplitter splitter(old_data, SplitOptions{.read_back = true});
    split(old_data, new_data, splitter);
    BytesAt source(now);
    auto same = splitter.read_back(source);
    EXPECT_TRUE(same.ok());
    return same.ok() && *same;
  };
  EXPECT_TRUE(gathered(new_data));
  // A byte of the inserted run (extra bytes) changed, one of the copied
  // bytes before and after it (diff bytes), the data cut short within the
  // inserted run.
  for (const std::size_t at : {std::size_t{3500}, std::size_t{100}, std::size_t{6000}}) {
    SCOPED_TRACE(at);
    Bytes changed = new_data;
    changed[at] ^= 1;
    EXPECT_FALSE(gathered(changed));
  }
  EXPECT_FALSE(gathered(ByteSpan(new_data).first(3000)));
}

// Runs `make` on this thread allowed only the first of its cores, then on
// all of them again.
template <typename Make>
Bytes on_one_core(Make make) {
  cpu_set_t all;
  CPU_ZERO(&all);
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  Bytes made = make();
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  return made;
}

TEST(Format2WriterTest, TheFileDoesNotDependOnTheCoresItIsCompressedOn) {
  const LongPair pair;
  const auto make = [&] {
    StreamSplitter splitter(pair.old_data);
    split(pair.old_data, pair.new_data, splitter);
    return file_of(pair.old_data, splitter, 3);
  };
  const Bytes many = make();
  const Bytes one = on_one_core(make);
  ASSERT_FALSE(many.empty());
  auto header = read_format2_header(many);
  ASSERT_TRUE(header.ok());
  // Several frames in each long stream.
  EXPECT_EQ(header->coding, DiffCoding::kDiffRaw);
  EXPECT_GT(header->raw_size[kDiffBytes], std::uint64_t{1} << 20);
  EXPECT_GT(header->raw_size[kExtraBytes], std::uint64_t{1} << 20);
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace bindelta
