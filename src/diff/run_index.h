// The long runs of one byte value in the old or the new data of a diff.
//
// A comparison of two suffixes that reaches such a run can step over it
// rather than compare it byte by byte: where the old data and the query both
// sit in a run of the same value, they agree up to the end of the shorter
// run. The index holds positions only; the data stays the caller's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "diff/scan_progress.h"

namespace bindelta {

class RunIndex {
 public:
  // Runs shorter than this are not recorded.
  static constexpr std::size_t kMinRun = 512;
  // How often building reports its progress.
  static constexpr std::size_t kReportStep = std::size_t{1} << 20;

  // Records the runs of `data`; `progress`, when given, hears how far the
  // reading has got. Fails with OutOfMemory, or with aborted() once
  // `progress` is halted.
  IoResult<> build(ByteSpan data, ScanProgress* progress = nullptr);

  // How many bytes from `pos` on are equal to data[pos], when pos lies in a
  // recorded run; 0 otherwise.
  std::size_t run_from(std::size_t pos) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), pos);
    if (after == starts_.begin()) return 0;
    const std::size_t run = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return pos < ends_[run] ? ends_[run] - pos : 0;
  }

  // The first recorded run that ends after `pos`, as [start, end); both
  // are the data's size when there is none.
  struct Run {
    std::size_t start;
    std::size_t end;
  };
  Run run_after(std::size_t pos, std::size_t size) const {
    const auto after = std::upper_bound(ends_.begin(), ends_.end(), pos);
    if (after == ends_.end()) return {size, size};
    const auto run = static_cast<std::size_t>(after - ends_.begin());
    return {starts_[run], ends_[run]};
  }

  bool empty() const { return starts_.empty(); }

 private:
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> ends_;
};

}  // namespace bindelta
