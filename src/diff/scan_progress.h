// What the pieces of the search tell the one who feeds them the new data:
// how far the reading has got, and what is about to be read. The diff's
// entry point (diff_bytes.h) takes one; the search pieces (the matcher, the
// run and period indexes, the scan ahead) call it and need nothing else of
// the entry point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bindelta {

// How much new data a reader of it (a search, the walk, a helper) asks for
// beyond what it needs at once (ScanProgress::need).
inline constexpr std::int64_t kNewDataReadAhead = std::int64_t{1} << 16;

// Hears how far the reading of the new data has got.
class ScanProgress {
 public:
  virtual ~ScanProgress() = default;
  // The diff has read past `pos` and will not need the new data before it
  // soon, though it may read some of it again. Called now and then.
  virtual void passed(std::size_t pos) = 0;
  // The diff is about to read the new data in [from, to) (`to` may lie past
  // its end). New data that is brought into memory piece by piece is read
  // in here; data that is all there needs nothing. Called from any of the
  // diff's threads, also at the same time; `passed` comes from the diff's
  // own thread, while no thread reads before `pos`.
  virtual void need(std::size_t from, std::size_t to) {
    (void)from;
    (void)to;
  }
  // Whether the reading is to be given up: a piece that hears true after a
  // call of `passed` stops with the error aborted(). The diff's own thread.
  virtual bool halted() { return false; }
};

}  // namespace bindelta
