// The long stretches of the old or the new data that repeat with a short
// period: 01 00 01 00 ..., a repeated 12-byte record, and the like.
//
// A comparison of two suffixes that reaches such a stretch on both sides,
// with the same period and the same first period of bytes, can step over it:
// both sides then repeat the same bytes, so they agree up to the end of the
// shorter stretch. Without this, every comparison inside a long periodic
// stretch goes through all of it, and a search of periodic data costs the
// square of its length. Stretches of period 1 (runs of one value) are left to
// RunIndex. The index holds positions only; the data stays the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "diff/scan_progress.h"

namespace bindelta {

class PeriodIndex {
 public:
  // The longest period looked for.
  static constexpr std::size_t kMaxPeriod = 16;
  // Every stretch holds at least one aligned block of this many positions
  // that repeat; shorter ones are not recorded.
  static constexpr std::size_t kBlock = 256;

  // Records the stretches of `data`; `progress`, when given, hears how far
  // the reading has got and is asked for the data before it is read. Fails
  // with OutOfMemory, or with aborted() once `progress` is halted.
  IoResult<> build(ByteSpan data, ScanProgress* progress = nullptr);

  // The recorded stretch that holds `pos`: its period and its end, such
  // that data[i] == data[i + period] for every i with pos <= i and
  // i + period < end. Period 0 when no stretch holds `pos`.
  struct Stretch {
    std::size_t period;
    std::size_t end;
  };
  Stretch at(std::size_t pos) const {
    const std::size_t block = pos / kBlock;
    if (block >= block_first_.size()) return {0, 0};
    // Stretches are sorted by start and by end and overlap by less than a
    // block, so the one holding pos, if any, is among the first few that end
    // after the start of its block.
    for (std::size_t i = block_first_[block]; i < starts_.size() && starts_[i] <= pos; ++i) {
      if (pos < ends_[i]) return {periods_[i], ends_[i]};
    }
    return {0, 0};
  }

  bool empty() const { return starts_.empty(); }
  std::size_t size() const { return starts_.size(); }

 private:
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> ends_;
  std::vector<std::uint8_t> periods_;
  // For each block of kBlock positions, the first stretch that ends after
  // its start; empty when there are no stretches.
  std::vector<std::uint32_t> block_first_;
};

}  // namespace bindelta
