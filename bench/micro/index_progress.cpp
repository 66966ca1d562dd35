// Builds the suffix array of a file the way a diff does (its team, a
// Control) and reports how long that took and the longest stretch in which
// the index phase's done count stood still, as a watcher polling it every
// millisecond sees it. Figures only.
//
//   bindelta_index_progress [--threads N] [--rounds R] [--size MiB] [--verbose] FILE
//
// With --size the data is FILE repeated to MiB mebibytes, every copy with
// a few bytes changed (so that the copies differ), for indexes larger than
// any pair. Prints one line per round: "SECONDS STALL_SECONDS STALL_AT
// STALL_DONE CPU_SECONDS" (when the stall began, as a fraction of the time,
// the done count it stood at, as a fraction of the data's length, and the
// processor time of all threads); --verbose
// lists every stretch of more than 0.1 s on standard error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/control.h"
#include "common/work_team.h"
#include "diff/suffix_array.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& seed, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::size_t at = 0; at < size; at += seed.size()) {
    const std::size_t len = std::min(seed.size(), size - at);
    std::memcpy(data.data() + at, seed.data(), len);
    for (int k = 0; k < 64; ++k) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      data[at + state % len] = static_cast<std::uint8_t>(state >> 56);
    }
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 4;
  int rounds = 1;
  std::size_t size_mib = 0;
  bool verbose = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--size" && i + 1 < argc) {
      size_mib = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: bindelta_index_progress [--threads N] [--rounds R] [--size MiB] FILE\n");
    return 2;
  }
  std::vector<std::uint8_t> data = read_file(path);
  if (size_mib != 0 && !data.empty()) data = repeated(data, size_mib << 20);
  for (int round = 0; round < rounds; ++round) {
    bindelta::WorkTeam team(threads);
    bindelta::Control control;
    control.begin(0, data.size());
    std::atomic<bool> finished{false};
    double stall = 0;
    double stall_at = 0;
    double stall_done = 0;
    const std::clock_t cpu_begin = std::clock();
    const auto begin = Clock::now();
    std::thread watcher([&] {
      std::uint64_t last = 0;
      auto since = Clock::now();
      while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::uint64_t done = control.done(0);
        const auto now = Clock::now();
        if (done != last) {
          const double still = std::chrono::duration<double>(now - since).count();
          if (verbose && still > 0.1) {
            std::fprintf(stderr, "  stood %.3f s at %.4f\n", still,
                         static_cast<double>(last) / static_cast<double>(std::max<std::size_t>(data.size(), 1)));
          }
          last = done;
          since = now;
        } else if (std::chrono::duration<double>(now - since).count() > stall) {
          stall = std::chrono::duration<double>(now - since).count();
          stall_at = std::chrono::duration<double>(since - begin).count();
          stall_done = static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(data.size(), 1));
        }
      }
    });
    auto built = bindelta::build_suffix_array(data, threads > 1 ? &team : nullptr, &control);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // The watcher's share is a few microseconds a millisecond.
    const double cpu = static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
    finished = true;
    watcher.join();
    if (!built) {
      std::fprintf(stderr, "the build failed\n");
      return 1;
    }
    std::printf("%.4f %.3f %.3f %.3f %.4f\n", seconds, stall, seconds > 0 ? stall_at / seconds : 0, stall_done, cpu);
    std::fflush(stdout);
  }
  return 0;
}
