#include "diff/period_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "common/control.h"
#include "common/platform.h"

namespace bindelta {
namespace {

// Whether d[i] == d[i + period] for every i in [0, len), len a multiple of 8.
bool repeats(const std::uint8_t* d, std::size_t period, std::size_t len) {
  std::uint64_t diff = 0;
  for (std::size_t w = 0; w < len; w += 8) diff |= load_le64(d + w) ^ load_le64(d + w + period);
  return diff == 0;
}

}  // namespace

IoResult<> PeriodIndex::build(ByteSpan data, ScanProgress* progress) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  // The per-block table holds 32-bit stretch numbers, and there is at most
  // one stretch per block.
  if (n / kBlock >= std::numeric_limits<std::uint32_t>::max()) return ok();
  constexpr std::size_t kReportStep = std::size_t{1} << 20;
  std::size_t next_report = kReportStep;
  // The data below `ready` has been asked for (ScanProgress::need). The
  // look back from a block never goes further than the block before it.
  std::size_t ready = progress != nullptr ? 0 : n;
  constexpr std::size_t kReadStep = std::size_t{1} << 16;
  const auto ensure = [&](std::size_t to) {
    to = std::min(n, to);
    if (to <= ready) return;
    const std::size_t from = ready;
    ready = std::min(n, std::max(to, from + kReadStep));
    progress->need(from, ready);
  };
  try {
    // Where the positions of the last stretch found stop repeating: a
    // stretch found later starts no earlier, so that the starts and the
    // ends both come in order.
    std::size_t last_end = 0;
    for (std::size_t block = 0; block + kBlock + 1 <= n;) {
      ensure(block + kBlock + kMaxPeriod);
      if (block >= next_report && progress != nullptr) {
        progress->passed(block - kBlock);
        next_report = block + kReportStep;
        if (progress->halted()) return aborted();
      }
      // Every stretch of 2 kBlock repeating positions or more covers a whole
      // aligned block; the smallest period that repeats over the block is
      // the stretch's. Most blocks fail at their first word.
      std::size_t period = 0;
      for (std::size_t p = 1; p <= kMaxPeriod && block + kBlock + p <= n; ++p) {
        if (load_le64(d + block) != load_le64(d + block + p) || !repeats(d + block, p, kBlock)) continue;
        period = p;
        break;
      }
      if (period == 0) {
        block += kBlock;
        continue;
      }
      std::size_t start = block;
      const std::size_t floor = std::max(last_end, block >= kBlock ? block - kBlock : 0);
      while (start > floor && d[start - 1] == d[start - 1 + period]) --start;
      // The positions i in [start, end) have d[i] == d[i + period].
      std::size_t end = block + kBlock;
      for (;;) {
        ensure(end + period + 8);
        const std::size_t stop = ready;
        while (end + period + 8 <= stop && load_le64(d + end) == load_le64(d + end + period)) end += 8;
        if (end + period + 8 <= stop || stop == n) break;
      }
      while (end + period < n && d[end] == d[end + period]) ++end;
      if (period >= 2) {
        starts_.push_back(start);
        ends_.push_back(end + period);
        periods_.push_back(static_cast<std::uint8_t>(period));
      }
      last_end = end;
      block = (end + kBlock - 1) / kBlock * kBlock;
    }
    if (!starts_.empty()) {
      block_first_.resize((n + kBlock - 1) / kBlock);
      std::size_t i = 0;
      for (std::size_t b = 0; b < block_first_.size(); ++b) {
        while (i < ends_.size() && ends_[i] <= b * kBlock) ++i;
        block_first_[b] = static_cast<std::uint32_t>(i);
      }
    }
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  return ok();
}

}  // namespace bindelta
