// The suffix array build against libdivsufsort, side by side in one process
// on the same files: bindelta at a few thread counts and libdivsufsort on one
// thread, in interleaved rounds, the median (and the fastest) of each
// reported as a markdown table. Every bindelta array is checked against
// libdivsufsort's (which lacks the empty suffix bindelta puts first).
//
//   bindelta_index_compare [--rounds N] [--threads 1,2,4] NAME=FILE ...
//   bindelta_index_compare bench/cache/pairs          (every pairs/*/old)
#include <divsufsort.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/memory.h"
#include "common/work_team.h"
#include "diff/suffix_array.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Input {
  std::string name;
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Seconds for one bindelta build, or a negative figure when it failed or
// disagreed with the reference.
double time_bindelta(const Input& input, unsigned threads, const std::vector<std::int32_t>& reference) {
  const auto start = Clock::now();
  // The team is part of the build's cost, as in a diff.
  std::optional<bindelta::WorkTeam> team;
  if (threads > 1 && input.data.size() >= bindelta::kIndexTeamMinimum) team.emplace(threads);
  auto built = bindelta::build_suffix_array(input.data, team ? &*team : nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!built) return -1;
  const auto& sa = std::get<bindelta::IndexArray<std::int32_t>>(*built);
  if (sa.data()[0] != static_cast<std::int32_t>(input.data.size()) ||
      !std::equal(reference.begin(), reference.end(), sa.data() + 1)) {
    return -2;
  }
  return seconds;
}

// The array is fresh for every build, from the allocator bindelta's comes
// from, so that both builds pay for the first touch of its pages.
double time_divsufsort(const Input& input, std::vector<std::int32_t>& sa) {
  const auto start = Clock::now();
  const bindelta::LargeBlock block = bindelta::LargeBlock::allocate(input.data.size() * sizeof(std::int32_t));
  if (!block) return -1;
  auto* const out = static_cast<std::int32_t*>(block.data());
  const int status = divsufsort(input.data.data(), out, static_cast<saidx_t>(input.data.size()));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::copy(out, out + input.data.size(), sa.begin());
  return status == 0 ? seconds : -1;
}

std::string cell(const std::vector<double>& runs) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f (%.3f)", median(runs), *std::min_element(runs.begin(), runs.end()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<unsigned> thread_counts = {1, 2, 4};
  std::vector<Input> inputs;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--rounds" && a + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++a]));
    } else if (arg == "--threads" && a + 1 < argc) {
      thread_counts.clear();
      for (const char* p = argv[++a]; *p != 0;) {
        char* end = nullptr;
        thread_counts.push_back(static_cast<unsigned>(std::strtoul(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
      }
    } else if (const auto eq = arg.find('='); eq != std::string::npos) {
      inputs.push_back({arg.substr(0, eq), read_file(arg.substr(eq + 1))});
    } else if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> dirs;
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (std::filesystem::exists(entry.path() / "old")) dirs.push_back(entry.path());
      }
      std::sort(dirs.begin(), dirs.end());
      for (const auto& dir : dirs) inputs.push_back({dir.filename().string(), read_file(dir / "old")});
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--threads 1,2,4] NAME=FILE | PAIRS_DIR ...\n", argv[0]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 2;
  }

  std::printf("Median (fastest) of %d interleaved rounds, seconds.\n\n", rounds);
  std::printf("| old file | MiB |");
  for (unsigned t : thread_counts) std::printf(" bindelta, %u thread%s |", t, t == 1 ? "" : "s");
  std::printf(" libdivsufsort | bindelta 1 thread / libdivsufsort |\n|---|--:|");
  for (std::size_t i = 0; i <= thread_counts.size() + 1; ++i) std::printf("--:|");
  std::printf("\n");
  std::fflush(stdout);

  int status = 0;
  for (const Input& input : inputs) {
    if (input.data.empty() || input.data.size() >= bindelta::kNarrowIndexLimit) continue;
    std::vector<std::int32_t> reference(input.data.size());
    std::vector<double> peer;
    std::vector<std::vector<double>> ours(thread_counts.size());
    for (int r = 0; r < rounds; ++r) {
      peer.push_back(time_divsufsort(input, reference));
      for (std::size_t k = 0; k < thread_counts.size(); ++k) {
        const double s = time_bindelta(input, thread_counts[k], reference);
        if (s < 0) {
          std::fprintf(stderr, "%s: bindelta on %u threads %s\n", input.name.c_str(), thread_counts[k],
                       s == -1 ? "failed" : "differs from libdivsufsort");
          status = 1;
        }
        ours[k].push_back(s);
      }
    }
    std::printf("| %s | %.1f |", input.name.c_str(), static_cast<double>(input.data.size()) / (1 << 20));
    for (const auto& runs : ours) std::printf(" %s |", cell(runs).c_str());
    std::printf(" %s | %.2f |\n", cell(peer).c_str(), median(ours[0]) / median(peer));
    std::fflush(stdout);
  }
  return status;
}
