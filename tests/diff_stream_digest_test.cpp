// The patch stream is part of the file format users keep: the same two inputs
// must give the same stream, byte for byte, from one version of the search
// to the next. These tests pin the streams of a few hundred generated pairs
// (support/digest_pairs.h), and of the benchmark pairs when their files are
// at hand, by their sha256 digests. The table of the generated pairs is
// written by the reference diff, never by the code under test: see
// support/regen_digests.cpp (`cmake --build build --target regen-digests`).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diff/diff_bytes.h"
#include "io/file.h"
#include "io/input_window.h"
#include "ops/diff_files.h"
#include "support/digest_pairs.h"
#include "support/sha256.h"

namespace bindelta {
namespace {

using namespace testing_support;

class HashingSink : public ByteSink {
 public:
  IoResult<> write_all(ByteSpan data) override {
    sha_.update(data);
    return ok();
  }
  std::string hex_digest() { return sha_.hex_digest(); }

 private:
  Sha256 sha_;
};

std::string plain_digest(ByteSpan old_data, ByteSpan new_data) {
  HashingSink sink;
  auto r = diff_bytes(old_data, new_data, sink);
  if (!r.ok()) return "diff failed: " + r.error().text();
  return sink.hex_digest();
}

// The digest of the stream when the new data comes from a file through a
// window of `piece`-byte pieces, read and let go as the diff goes, as the
// diff operation reads it.
std::string windowed_digest(ByteSpan old_data, const std::string& new_path, std::size_t piece) {
  auto file = open_input(new_path);
  if (!file) return "open failed: " + file.error().text();
  auto size = query_metadata(new_path);
  if (!size) return "stat failed";
  auto window = InputWindow::open(*file, new_path, size->size, piece);
  if (!window) return "window failed: " + window.error().text();
  WindowFeed feed(**window);
  HashingSink sink;
  auto r = diff_bytes(old_data, (*window)->bytes(), sink, &feed);
  if (!r.ok()) return "diff failed: " + r.error().text();
  if (!(*window)->status()) return "read failed";
  return sink.hex_digest();
}

// The plain digest, and the windowed one when it differs (which it must
// not) so that the table comparison shows it.
std::string stream_digest(ByteSpan old_data, ByteSpan new_data) {
  const std::string plain = plain_digest(old_data, new_data);
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("bindelta-digest-" + std::to_string(::getpid()))).string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(new_data.data()), static_cast<std::streamsize>(new_data.size()));
  }
  const std::string windowed = windowed_digest(old_data, path, 4096);
  std::filesystem::remove(path);
  return windowed == plain ? plain : plain + " but windowed " + windowed;
}

struct Digest {
  const char* name;
  const char* sha256;
};

void expect_digests(const std::vector<DigestPair>& pairs, std::span<const Digest> expected) {
  ASSERT_EQ(pairs.size(), expected.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(pairs[i].name, expected[i].name) << "pair " << i;
    EXPECT_EQ(stream_digest(pairs[i].old_data, pairs[i].new_data), expected[i].sha256)
        << pairs[i].name << " (old " << pairs[i].old_data.size() << " bytes, new " << pairs[i].new_data.size()
        << " bytes)";
  }
}

#include "diff_stream_digests.inc"

TEST(DiffStreamDigest, RandomPairs) { expect_digests(random_pairs(), kRandomDigests); }
TEST(DiffStreamDigest, EditedPairs) { expect_digests(edited_pairs(), kEditedDigests); }
TEST(DiffStreamDigest, StructuredPairs) { expect_digests(structured_pairs(), kStructuredDigests); }
TEST(DiffStreamDigest, ThreadedPairs) { expect_digests(threaded_pairs(), kThreadedDigests); }
TEST(DiffStreamDigest, PeriodicPairs) { expect_digests(periodic_pairs(), kPeriodicDigests); }

// The benchmark pairs live in the benchmark's cache, which only a machine
// that prepared the corpus has; each pair is checked when both its files are
// there. BINDELTA_BENCH_CACHE names another cache directory.
std::filesystem::path source_dir() { return std::filesystem::path(__FILE__).parent_path(); }

std::filesystem::path bench_cache() {
  if (const char* dir = std::getenv("BINDELTA_BENCH_CACHE"); dir != nullptr && *dir != '\0') return dir;
  return source_dir().parent_path() / "bench" / "cache";
}

std::vector<std::pair<std::string, std::string>> bench_digests() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(source_dir() / "data" / "bench_stream_digests.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    std::string sha256;
    if (fields >> name >> sha256) out.emplace_back(name, sha256);
  }
  return out;
}

class BenchPairDigest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(BenchPairDigest, MatchesRecordedStream) {
  const auto& [name, expected] = GetParam();
  const std::filesystem::path dir = bench_cache() / "pairs" / name;
  if (!std::filesystem::is_regular_file(dir / "old") || !std::filesystem::is_regular_file(dir / "new")) {
    GTEST_SKIP() << "benchmark pair " << name << " is not in " << bench_cache()
                 << " (node bench/corpus.mjs " << name << " prepares it)";
  }
  auto old_file = open_read((dir / "old").string());
  ASSERT_TRUE(old_file.ok()) << old_file.error().text();
  auto new_file = open_read((dir / "new").string());
  ASSERT_TRUE(new_file.ok()) << new_file.error().text();
  auto old_data = read_all(*old_file);
  ASSERT_TRUE(old_data.ok()) << old_data.error().text();
  // As the diff operation reads it: through a window of the default
  // pieces, and of small ones.
  const std::string new_path = (dir / "new").string();
  EXPECT_EQ(windowed_digest(old_data->bytes(), new_path, InputWindow::kPiece), expected) << name;
  EXPECT_EQ(windowed_digest(old_data->bytes(), new_path, 4096), expected) << name;
}

// Test names take letters, digits and underscores only.
std::string test_name(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Recorded, BenchPairDigest, ::testing::ValuesIn(bench_digests()),
                         [](const auto& info) { return test_name(info.param.first); });

TEST(BenchPairDigest, DigestFileIsPresent) { EXPECT_FALSE(bench_digests().empty()); }

}  // namespace
}  // namespace bindelta