// Throughput of the suffix sorts (the prefix-doubling reference and the
// induced sorting the diff uses) and of the whole difference search on a few
// MiB of random and of text-like data. Figures are MB/s of old data for the
// sorts and of new data for the search (which includes the sort).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diff/diff_bytes.h"
#include "diff/suffix_array.h"
#include "support/suffix_sort.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Generates reproducible old and new data, then times two suffix sorts and the full difference
// search on it. The old inputs are built once, on first use, and shared by the benchmarks; the
// edited versions derive from them. Small registered functions choose the data and pass it to one
// of three runners, which hold the timed loops and set the byte counts.
constexpr std::size_t kSize = std::size_t{4} << 20;

Bytes random_data(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes d(size);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  return d;
}

// Words drawn with a skewed distribution from a fixed vocabulary, with
// spaces and line breaks: long repeats and a small alphabet, like source
// text or logs.
Bytes text_data(std::size_t size, std::uint32_t seed) {
  // One generator supplies the vocabulary and then the word choices, so changing the number or
  // order of draws changes all the text after it.
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int w = 0; w < 2000; ++w) {
    std::string word;
    const int len = 2 + static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) word.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(word);
  }
  // Index k has probability 0.01 * 0.99^k, so low indexes dominate and the mean is 99. The modulo
  // below wraps the rare draws past the 2000 words.
  std::geometric_distribution<int> pick(0.01);
  Bytes d;
  // Words have 2 to 10 letters plus a separator, so the loop ends at most 10 bytes past size and
  // the 16 spare bytes rule out a reallocation.
  d.reserve(size + 16);
  while (d.size() < size) {
    const std::string& word = words[static_cast<std::size_t>(pick(rng)) % words.size()];
    d.insert(d.end(), word.begin(), word.end());
    d.push_back(rng() % 12 == 0 ? '\n' : ' ');
  }
  d.resize(size);
  return d;
}

// A new version: scattered byte changes, some insertions and deletions, and
// a block moved, about 1% of the data touched.
Bytes edited(const Bytes& old_data, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes d = old_data;
  for (int e = 0; e < 2000; ++e) {
    // Taken from the current size, since earlier edits may have grown or shrunk the data. The
    // input must not be empty, or this divides by zero.
    const std::size_t at = rng() % d.size();
    switch (rng() % 3) {
      case 0: d[at] = static_cast<std::uint8_t>(rng()); break;
      case 1: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 16, static_cast<std::uint8_t>(rng())); break;
      // Removes 1 to 16 bytes, cut off at the end of the data: at the last position just one byte
      // goes.
      default: d.erase(d.begin() + static_cast<std::ptrdiff_t>(at),
                       d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), at + 1 + rng() % 16)));
    }
  }
  const std::size_t from = d.size() / 4;
  const std::size_t len = d.size() / 16;
  // The block is copied out first because the erase below destroys it. The insertion point then
  // uses the shortened size: for 4 MiB, 256 KiB leave offset 1 MiB and go back in at three
  // quarters of 3.75 MiB, about 2.81 MiB.
  Bytes block(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(from + len));
  d.erase(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(from + len));
  d.insert(d.begin() + static_cast<std::ptrdiff_t>(d.size() * 3 / 4), block.begin(), block.end());
  return d;
}

// Drops the stream and keeps only its length, so storing the output adds nothing to the search
// time.
class CountingSink : public ByteSink {
 public:
  IoResult<> write_all(ByteSpan data) override {
    bytes += data.size();
    return ok();
  }
  std::size_t bytes = 0;
};

// The static is filled on the first call only. Callers fetch it before their timed loop, so
// generating it is not measured.
const Bytes& random_old() {
  static const Bytes d = random_data(kSize, 1);
  return d;
}
const Bytes& text_old() {
  static const Bytes d = text_data(kSize, 2);
  return d;
}

void run_sort(benchmark::State& state, const Bytes& old_data) {
  // One entry more than there are bytes, for the empty suffix. Both arrays are allocated once,
  // outside the timing.
  std::vector<std::int64_t> I(old_data.size() + 1);
  std::vector<std::int64_t> V(old_data.size() + 1);
  for (auto _ : state) {
    suffix_sort(old_data, I, V);
    benchmark::DoNotOptimize(I.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * old_data.size()));
}

void run_induced_sort(benchmark::State& state, const Bytes& old_data) {
  // 32-bit entries are enough for positions in 4 MiB, and take half the space of the 64-bit ones
  // in run_sort.
  std::vector<std::int32_t> sa(old_data.size() + 1);
  for (auto _ : state) {
    if (!induced_suffix_sort<std::int32_t>(old_data, sa)) state.SkipWithError("out of memory");
    benchmark::DoNotOptimize(sa.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * old_data.size()));
}

void run_diff(benchmark::State& state, const Bytes& old_data, const Bytes& new_data) {
  std::size_t stream_bytes = 0;
  for (auto _ : state) {
    // A new sink for each iteration, so the count covers a single diff and does not add up across
    // iterations.
    CountingSink sink;
    if (!diff_bytes(old_data, new_data, sink).ok()) state.SkipWithError("diff failed");
    stream_bytes = sink.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * new_data.size()));
  // A plain value, not a rate: the stream length of the last iteration in MiB, so 4,194,304 bytes
  // show as 4.
  state.counters["stream_MiB"] = static_cast<double>(stream_bytes) / (1 << 20);
}

void BM_SuffixSortRandom(benchmark::State& state) { run_sort(state, random_old()); }
void BM_SuffixSortText(benchmark::State& state) { run_sort(state, text_old()); }
void BM_InducedSortRandom(benchmark::State& state) { run_induced_sort(state, random_old()); }
void BM_InducedSortText(benchmark::State& state) { run_induced_sort(state, text_old()); }

void BM_DiffBytesRandomEdited(benchmark::State& state) {
  // Static, so repeated calls by the library reuse the edited copy instead of making it again.
  static const Bytes new_data = edited(random_old(), 3);
  run_diff(state, random_old(), new_data);
}
void BM_DiffBytesTextEdited(benchmark::State& state) {
  static const Bytes new_data = edited(text_old(), 4);
  run_diff(state, text_old(), new_data);
}
void BM_DiffBytesIdentical(benchmark::State& state) { run_diff(state, text_old(), text_old()); }
void BM_DiffBytesUnrelated(benchmark::State& state) {
  // Seed 5 differs from the old data's seed 1, so the two inputs come from separate random
  // sequences.
  static const Bytes new_data = random_data(kSize, 5);
  run_diff(state, random_old(), new_data);
}

BENCHMARK(BM_SuffixSortRandom)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SuffixSortText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InducedSortRandom)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InducedSortText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DiffBytesRandomEdited)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DiffBytesTextEdited)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DiffBytesIdentical)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DiffBytesUnrelated)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace bindelta
