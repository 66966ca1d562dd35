// The search of one thread for the positions of the new data it visits.
//
// A `PositionSearch` answers, for a position of the new data, what the
// matcher (matcher.h) finds there, and spends less doing so than one search
// per position: while the positions asked for come one after another, it
// searches the next ones along with the one asked for, and inside a long run
// of one byte value it searches once for the whole run. Either way the
// answer for a position is exactly the matcher's. Each thread keeps its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "diff/matcher.h"
#include "diff/run_index.h"

namespace bindelta {

template <class Index>
class PositionSearch {
 public:
  PositionSearch(const Matcher<Index>& matcher, const RunIndex& new_runs, std::int64_t old_size,
                 std::int64_t new_size)
      : matcher_(matcher), new_runs_(new_runs), n_(old_size), m_(new_size) {}

  // The match for the new data from `scan` on. The searches for the
  // positions after it are run along with it when the last positions asked
  // for came one after another, as they do while a search run goes on: how
  // many doubles with every batch used up that way, up to what the matcher
  // takes at once, and falls back to one after a jump.
  Match at(std::int64_t scan) {
    if (scan >= cache_start_ && scan < cache_start_ + cache_count_) return cache_[scan - cache_start_];
    if (scan >= run_checked_) check_run(scan);
    if (scan >= uniform_from_ && scan < uniform_to_) {
      if (!uniform_known_) {
        uniform_match_ = searched(scan);
        uniform_known_ = true;
      }
      return uniform_match_;
    }
    return searched(scan);
  }

 private:
  // A search compares at most the old data's length of the query, and
  // never fewer than its first 8 bytes: inside a run of one byte value in
  // the new data that goes on for that much more past the query's start,
  // it reads only bytes of that value, so every position there finds the
  // same match, which is searched once for the run. Finds where the next
  // such stretch of positions lies, from the recorded runs at or after
  // `scan`.
  void check_run(std::int64_t scan) {
    const RunIndex::Run run = new_runs_.run_after(static_cast<std::size_t>(scan), static_cast<std::size_t>(m_));
    const auto start = std::max(scan, static_cast<std::int64_t>(run.start));
    const auto end = static_cast<std::int64_t>(run.end);
    // Positions from `start` up to `end - reach` qualify; the next lookup
    // is due past the run, or at its start when the run lies ahead.
    const std::int64_t reach = n_ + 8;
    run_checked_ = start > scan ? start : std::max(end, scan + 1);
    if (start > scan || end - start < reach) return;
    uniform_known_ = false;
    uniform_from_ = start;
    uniform_to_ = end - reach + 1;
  }

  // The search itself, batched as described at `at`.
  Match searched(std::int64_t scan) {
    const bool consecutive = cache_count_ > 0 && scan == cache_start_ + cache_count_;
    batch_ = consecutive ? std::min(2 * batch_, Matcher<Index>::kMaxBatch) : 1;
    cache_count_ = static_cast<std::int64_t>(std::min<std::uint64_t>(batch_, static_cast<std::uint64_t>(m_ - scan)));
    cache_start_ = scan;
    matcher_.find_batch(scan, static_cast<std::size_t>(cache_count_), cache_);
    return cache_[0];
  }

  const Matcher<Index>& matcher_;
  const RunIndex& new_runs_;
  std::int64_t n_;
  std::int64_t m_;
  std::int64_t run_checked_ = 0;   // no run lookup is due below this
  std::int64_t uniform_from_ = 0;  // the positions sharing uniform_match_
  std::int64_t uniform_to_ = 0;
  bool uniform_known_ = false;
  Match uniform_match_;
  Match cache_[Matcher<Index>::kMaxBatch];
  std::int64_t cache_start_ = 0;
  std::int64_t cache_count_ = 0;
  std::size_t batch_ = 1;
};

}  // namespace bindelta
