// The patch stream is part of the file format users keep: the same two inputs
// must give the same stream, byte for byte, from one version of the search
// to the next. These tests pin the streams of a few hundred generated pairs,
// and of the benchmark pairs when their files are at hand, by their sha256
// digests; the digests were taken from the first implementation of the
// search.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diff/diff_bytes.h"
#include "io/file.h"
#include "sha256.h"
#include "test_words.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::Sha256;
using testing_support::fibonacci_word;

// splitmix64: fixed here, so the generated pairs never depend on a standard
// library's distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, bound) for bound >= 1.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

Bytes random_bytes(Rng& rng, std::size_t len, unsigned alphabet) {
  Bytes d(len);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng.below(alphabet));
  return d;
}

// 1 to `max_edits` edits of the kinds a new version of a file shows.
Bytes edit(Rng& rng, Bytes data, unsigned alphabet, std::size_t max_edits = 8) {
  const std::size_t edits = 1 + rng.below(max_edits);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t size = data.size();
    const std::size_t at = rng.below(size + 1);
    const std::size_t len = 1 + rng.below(300);
    const std::size_t cut = std::min(len, size - at);
    const auto pos = [&](std::size_t i) { return data.begin() + static_cast<std::ptrdiff_t>(i); };
    switch (rng.below(7)) {
      case 0: {  // insertion
        const Bytes ins = random_bytes(rng, len, alphabet);
        data.insert(pos(at), ins.begin(), ins.end());
        break;
      }
      case 1:  // deletion
        data.erase(pos(at), pos(at + cut));
        break;
      case 2: {  // moved block
        const Bytes block(pos(at), pos(at + cut));
        data.erase(pos(at), pos(at + cut));
        const std::size_t to = rng.below(data.size() + 1);
        data.insert(pos(to), block.begin(), block.end());
        break;
      }
      case 3:  // long zero run
        data.insert(pos(at), 200 + rng.below(2000), 0);
        break;
      case 4:  // scattered byte changes
        for (std::size_t i = at; i < at + cut; i += 1 + rng.below(16)) {
          data[i] = static_cast<std::uint8_t>(data[i] + 1 + rng.below(255));
        }
        break;
      case 5: {  // block duplicated at the end
        const Bytes block(pos(at), pos(at + cut));
        data.insert(data.end(), block.begin(), block.end());
        break;
      }
      default: {  // block overwritten in place
        const Bytes fresh = random_bytes(rng, cut, alphabet);
        std::copy(fresh.begin(), fresh.end(), pos(at));
        break;
      }
    }
  }
  return data;
}

struct Pair {
  std::string name;
  Bytes old_data;
  Bytes new_data;
};

std::vector<Pair> random_pairs() {
  std::vector<Pair> pairs;
  const unsigned alphabets[] = {1, 2, 3, 4, 16, 256};
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    Rng rng(seed);
    const unsigned alphabet = alphabets[seed % 6];
    const std::size_t old_len = seed % 17 == 0 ? 0 : rng.below(3000);
    const std::size_t new_len = seed % 19 == 0 ? 0 : rng.below(3000);
    Bytes old_data = random_bytes(rng, old_len, alphabet);
    Bytes new_data = random_bytes(rng, new_len, alphabet);
    pairs.push_back({"random seed " + std::to_string(seed) + " alphabet " + std::to_string(alphabet),
                     std::move(old_data), std::move(new_data)});
  }
  return pairs;
}

std::vector<Pair> edited_pairs() {
  std::vector<Pair> pairs;
  const unsigned alphabets[] = {2, 4, 16, 64, 256};
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    Rng rng(1000 + seed);
    const unsigned alphabet = alphabets[seed % 5];
    Bytes old_data = random_bytes(rng, rng.below(20000), alphabet);
    if (seed % 4 == 0) old_data.insert(old_data.begin() + static_cast<std::ptrdiff_t>(old_data.size() / 3), 5000, 0);
    Bytes new_data = edit(rng, old_data, alphabet, seed % 3 == 0 ? 40 : 8);
    pairs.push_back({"edited seed " + std::to_string(seed) + " alphabet " + std::to_string(alphabet),
                     std::move(old_data), std::move(new_data)});
  }
  return pairs;
}

Bytes periodic(std::size_t period, std::size_t len, std::uint64_t seed) {
  Rng rng(seed);
  const Bytes unit = random_bytes(rng, period, 256);
  Bytes d(len);
  for (std::size_t i = 0; i < len; ++i) d[i] = unit[i % period];
  return d;
}

// Words from a skewed vocabulary, with spaces and line breaks.
Bytes text(Rng& rng, std::size_t len) {
  std::vector<Bytes> words;
  for (int w = 0; w < 300; ++w) {
    Bytes word = random_bytes(rng, 2 + rng.below(9), 26);
    for (auto& c : word) c = static_cast<std::uint8_t>('a' + c);
    words.push_back(word);
  }
  Bytes d;
  while (d.size() < len) {
    const std::size_t pick = std::min(rng.below(300), rng.below(300));
    d.insert(d.end(), words[pick].begin(), words[pick].end());
    d.push_back(rng.below(12) == 0 ? '\n' : ' ');
  }
  d.resize(len);
  return d;
}

// Zero runs, small-alphabet stretches and random stretches, like an
// executable's sections.
Bytes mixed(Rng& rng, std::size_t len) {
  Bytes d;
  while (d.size() < len) {
    const std::size_t run = 1 + rng.below(4000);
    switch (rng.below(3)) {
      case 0: d.insert(d.end(), run, 0); break;
      case 1: {
        const Bytes part = random_bytes(rng, run, 4);
        d.insert(d.end(), part.begin(), part.end());
        break;
      }
      default: {
        const Bytes part = random_bytes(rng, run, 256);
        d.insert(d.end(), part.begin(), part.end());
      }
    }
  }
  d.resize(len);
  return d;
}

Bytes with_changes(Bytes d, std::size_t changes, std::uint64_t seed) {
  Rng rng(seed);
  for (std::size_t c = 0; c < changes && !d.empty(); ++c) {
    const std::size_t at = rng.below(d.size());
    d[at] = static_cast<std::uint8_t>(d[at] + 1 + rng.below(255));
  }
  return d;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<Pair> structured_pairs() {
  std::vector<Pair> pairs;
  const auto add = [&](std::string name, Bytes old_data, Bytes new_data) {
    pairs.push_back({std::move(name), std::move(old_data), std::move(new_data)});
  };
  const std::pair<std::size_t, std::size_t> equal_lengths[] = {
      {1, 1}, {1, 5}, {5, 1}, {100, 100}, {1000, 3000}, {3000, 1000}, {4096, 4096}};
  for (const auto& [n, m] : equal_lengths) {
    const std::string size = std::to_string(n) + "/" + std::to_string(m);
    add("equal bytes " + size, Bytes(n, 'a'), Bytes(m, 'a'));
    add("equal bytes, other value " + size, Bytes(n, 'a'), Bytes(m, 'b'));
  }
  const std::size_t zero_sizes[] = {1000, 10000, 65536, 262144};
  for (std::size_t size : zero_sizes) {
    for (std::size_t changes : {1, 16}) {
      add("zeros " + std::to_string(size) + " with " + std::to_string(changes) + " changes", Bytes(size, 0),
          with_changes(Bytes(size, 0), changes, size + changes));
    }
  }
  {
    Rng rng(7);
    const Bytes block = random_bytes(rng, 3000, 256);
    Bytes new_data(40000, 0);
    new_data.insert(new_data.begin() + 20000, block.begin(), block.end());
    add("zeros with a random block inserted", Bytes(40000, 0), new_data);
    add("zeros against zeros around a random block", new_data, Bytes(45000, 0));
  }
  const std::size_t periods[] = {2, 3, 7, 64, 1000};
  for (std::size_t period : periods) {
    const std::string p = std::to_string(period);
    const Bytes old_data = periodic(period, 10000, period);
    add("period " + p + " changed", old_data, with_changes(old_data, 5, period));
    add("period " + p + " longer", old_data, periodic(period, 13000, period));
    Bytes shifted(old_data.begin() + 1, old_data.end());
    add("period " + p + " shifted", old_data, shifted);
    Rng rng(period);
    add("period " + p + " edited", old_data, edit(rng, old_data, 256));
  }
  {
    const Bytes fib = fibonacci_word(5000);
    add("Fibonacci word against the next", fib, fibonacci_word(fib.size() + 1));
    add("Fibonacci word changed", fib, with_changes(fib, 3, 11));
    Rng rng(12);
    add("Fibonacci word edited", fib, edit(rng, fib, 2));
  }
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    Rng rng(100 + seed);
    const Bytes old_data = text(rng, 5000 + rng.below(30000));
    add("text edited " + std::to_string(seed), old_data, edit(rng, old_data, 256, 20));
  }
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    Rng rng(200 + seed);
    const Bytes old_data = mixed(rng, 20000 + rng.below(60000));
    add("mixed edited " + std::to_string(seed), old_data, edit(rng, old_data, 256, 30));
  }
  {
    Rng rng(300);
    const Bytes old_data = random_bytes(rng, 5000, 256);
    const Bytes reversed(old_data.rbegin(), old_data.rend());
    add("reversed", old_data, reversed);
    add("doubled", old_data, cat(old_data, old_data));
    add("halves swapped", old_data,
        cat(Bytes(old_data.begin() + 2500, old_data.end()), Bytes(old_data.begin(), old_data.begin() + 2500)));
    add("identical", old_data, old_data);
    add("old empty", Bytes{}, old_data);
    add("new empty", old_data, Bytes{});
    add("both empty", Bytes{}, Bytes{});
  }
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    Rng rng(400 + seed);
    const Bytes old_data = seed == 1 ? random_bytes(rng, 1 << 20, 256) : mixed(rng, 1 << 20);
    add("1 MiB edited " + std::to_string(seed), old_data, edit(rng, old_data, 256, 200));
  }
  return pairs;
}

// New data of a few MiB made of pieces of the old data of every length, from
// a few bytes to many thousands, between short pieces of its own: the search
// then meets runs of consecutive positions of every length, the way a new
// build of an executable makes it, and on new data this long it searches
// with helper threads.
Bytes spliced(Rng& rng, const Bytes& old_data, std::size_t len) {
  Bytes d;
  d.reserve(len + 70000);
  while (d.size() < len) {
    const std::size_t piece = std::min<std::size_t>(old_data.size(), std::size_t{1} << rng.below(17)) +
                              rng.below(16);
    const std::size_t at = rng.below(old_data.size() - std::min(piece, old_data.size()) + 1);
    const auto from = old_data.begin() + static_cast<std::ptrdiff_t>(at);
    d.insert(d.end(), from, from + static_cast<std::ptrdiff_t>(std::min(piece, old_data.size() - at)));
    const Bytes own = random_bytes(rng, rng.below(48), 256);
    d.insert(d.end(), own.begin(), own.end());
  }
  return d;
}

std::vector<Pair> threaded_pairs() {
  std::vector<Pair> pairs;
  {
    Rng rng(500);
    const Bytes old_data = mixed(rng, 3 << 20);
    pairs.push_back({"3 MiB spliced", old_data, spliced(rng, old_data, 3 << 20)});
  }
  {
    Rng rng(501);
    const Bytes old_data = random_bytes(rng, 2 << 20, 4);
    pairs.push_back({"2 MiB of 4 values spliced", old_data, spliced(rng, old_data, 2 << 20)});
  }
  {
    Bytes old_data(4 << 20, 0);
    Bytes new_data = old_data;
    Rng rng(502);
    for (int i = 0; i < 16; ++i) new_data[rng.below(new_data.size())] = static_cast<std::uint8_t>(1 + rng.below(255));
    pairs.push_back({"4 MiB of zeros with 16 bytes changed", std::move(old_data), std::move(new_data)});
  }
  return pairs;
}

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

std::string stream_digest(ByteSpan old_data, ByteSpan new_data) {
  HashingSink sink;
  auto r = diff_bytes(old_data, new_data, sink);
  if (!r.ok()) return "diff failed: " + r.error().text();
  return sink.hex_digest();
}

struct Digest {
  const char* name;
  const char* sha256;
};

void expect_digests(const std::vector<Pair>& pairs, std::span<const Digest> expected) {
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
  auto old_map = map_file(*old_file);
  ASSERT_TRUE(old_map.ok()) << old_map.error().text();
  auto new_map = map_file(*new_file);
  ASSERT_TRUE(new_map.ok()) << new_map.error().text();
  EXPECT_EQ(stream_digest(old_map->bytes(), new_map->bytes()), expected) << name;
}

INSTANTIATE_TEST_SUITE_P(Recorded, BenchPairDigest, ::testing::ValuesIn(bench_digests()),
                         [](const auto& info) { return info.param.first; });

TEST(BenchPairDigest, DigestFileIsPresent) { EXPECT_FALSE(bench_digests().empty()); }

}  // namespace
}  // namespace bindelta
