#include "diff/run_index.h"

#include <algorithm>
#include <cstdint>
#include "common/control.h"
#include "common/memory.h"
#include "common/platform.h"

namespace bindelta {

IoResult<> RunIndex::build(ByteSpan data, ScanProgress* progress) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  std::size_t next_report = kReportStep;
  // Every run of kMinRun bytes covers a whole aligned block, so only blocks
  // made of one value need a closer look.
  constexpr std::size_t kBlock = 32;
  static_assert(kMinRun >= 2 * kBlock);
  // The data below `ready` has been asked for (ScanProgress::need). The
  // look back from a block never goes further than the block before it.
  std::size_t ready = progress != nullptr ? 0 : n;
  constexpr std::size_t kReadStep = std::size_t{1} << 16;
  const auto ensure = [&](std::size_t to) {
    if (to <= ready) return;
    const std::size_t from = ready;
    ready = std::min(n, std::max(to, from + kReadStep));
    progress->need(from, ready);
  };
  bool halted = false;
  // The two lists grow as runs are found.
  const bool built = without_bad_alloc([&] {
    for (std::size_t block = 0; block + kBlock <= n;) {
      ensure(block + kBlock);
      const std::uint64_t pattern = std::uint64_t{d[block]} * 0x0101010101010101;
      bool uniform = true;
      for (std::size_t w = 0; w < kBlock; w += 8) uniform &= load_le64(d + block + w) == pattern;
      if (block >= next_report && progress != nullptr) {
        progress->passed(block - kBlock);
        next_report = block + kReportStep;
        if (progress->halted()) {
          halted = true;
          return;
        }
      }
      if (!uniform) {
        block += kBlock;
        continue;
      }
      std::size_t start = block;
      while (start > 0 && d[start - 1] == d[block]) --start;
      std::size_t end = block + kBlock;
      for (;;) {
        ensure(std::min(n, end + 8));
        const std::size_t stop = ready;
        while (end + 8 <= stop && load_le64(d + end) == pattern) end += 8;
        if (end + 8 <= stop || stop == n) break;
        while (end < stop && d[end] == d[block]) ++end;
        if (end < stop) break;
      }
      while (end < n && d[end] == d[block]) ++end;
      if (end - start >= kMinRun) {
        starts_.push_back(start);
        ends_.push_back(end);
      }
      block = (end + kBlock - 1) / kBlock * kBlock;
    }
  });
  if (!built) return IoError(IoErrorKind::OutOfMemory);
  if (halted) return aborted();
  return ok();
}

}  // namespace bindelta
