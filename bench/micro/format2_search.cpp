// The entry folding of the format-2 writer, measured on pairs of files: the
// patch size for each setting of SplitOptions' merge_gap and merge_short.
//
//   build/bench/bindelta_format2_search DIR [GAPS SHORTS [BITS]]
//
// DIR holds one directory per pair (old, new), as bench/cache/pairs does;
// GAPS, SHORTS and BITS are comma-separated lists (default 0,16,64,
// 0,8,16,32 and 7).
// The search runs once per pair into memory; each setting then splits and
// writes that stream at the default level. Prints one Markdown row per
// pair with the file size and the writer's time for each setting. Figures
// only; it never fails on a size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "diff/diff_bytes.h"
#include "diff/stream_split.h"
#include "io/format2_file.h"
#include "ops/format2.h"

#include "pair_files.h"

using namespace bindelta;
using bench::Bytes;
using bench::MemorySink;
using bench::read_file;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint64_t> parse_list(const char* text) {
  std::vector<std::uint64_t> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::vector<std::uint64_t> gaps = parse_list(argc > 2 ? argv[2] : "0,16,64");
  const std::vector<std::uint64_t> shorts = parse_list(argc > 3 ? argv[3] : "0,8,16,32");
  const std::vector<std::uint64_t> changed = parse_list(argc > 4 ? argv[4] : "7");
  std::vector<SplitOptions> settings;
  settings.push_back(SplitOptions{.merge = false});
  for (std::uint64_t gap : gaps) {
    for (std::uint64_t s : shorts) {
      for (std::uint64_t c : changed) {
        settings.push_back(SplitOptions{.merge_gap = gap, .merge_short = s, .merge_bits = static_cast<double>(c)});
      }
    }
  }
  std::printf("| pair | no folding |");
  for (std::size_t i = 1; i < settings.size(); ++i) {
    std::printf(" gap %llu, short %llu, bits %g |", static_cast<unsigned long long>(settings[i].merge_gap),
                static_cast<unsigned long long>(settings[i].merge_short), settings[i].merge_bits);
  }
  std::printf("\n|---|");
  for (std::size_t i = 0; i < settings.size(); ++i) std::printf("--:|");
  std::printf("\n");
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(argv[1])) dirs.push_back(entry.path());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    const Bytes old_data = read_file(dir / "old");
    const Bytes new_data = read_file(dir / "new");
    MemorySink sink;
    if (!diff_bytes(old_data, new_data, sink).ok()) continue;
    std::printf("| %s |", dir.filename().c_str());
    for (const SplitOptions& options : settings) {
      const auto start = std::chrono::steady_clock::now();
      StreamSplitter splitter(old_data, options);
      (void)splitter.write_all(sink.bytes);
      (void)splitter.finish();
      auto file = make_format2_patch(old_data, splitter, kFormat2DefaultLevel);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf(" %zu (%llu e, %.2f s) |", file.ok() ? file->size() : 0,
                  static_cast<unsigned long long>(splitter.entries()), seconds);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return 0;
}
