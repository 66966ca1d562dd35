// The walk along the new data that decides where the entries of the patch
// stream begin: from each position it searches on (a search run) until it
// finds a match that either the previous entry's offset already gives or
// that is clearly better than it; the second kind starts a new entry.
//
// The walk is written once, as `next_entry`, for the two that take it: the
// diff's thread, which writes the entries (diff_bytes.cpp), and the helpers
// that trace stretches of it ahead of that thread (scan_ahead.h). What each
// does with a position, a read of the new data or a chance to stop is its
// `Walker`'s.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "diff/matcher.h"

namespace bindelta {

// The inputs the walk reads.
struct ScanData {
  const std::uint8_t* old_bytes;
  const std::uint8_t* new_bytes;
  std::int64_t n;  // old length
  std::int64_t m;  // new length
};

// Where the walk stands.
struct ScanCursor {
  std::int64_t scan = 0;       // the position searched last
  std::int64_t match_pos = 0;  // what the search there found
  std::int64_t match_len = 0;
  std::int64_t last_offset = 0;  // match_pos - scan at the last entry
};

enum class ScanStep {
  kEntry,  // an entry ends at cursor.scan, with the match found there
  kEnd,    // the walk has reached the end of the new data
  kHalt,   // the walker asked to stop
};

// The number of equal bytes in [0, len) of a and b, in fixed-width blocks
// the compiler turns into vector code.
inline std::int64_t count_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  constexpr std::size_t kBlock = 32;
  std::int64_t count = 0;
  std::size_t i = 0;
  for (; i + kBlock <= len; i += kBlock) {
    std::uint8_t block = 0;
    for (std::size_t j = 0; j < kBlock; ++j) block = static_cast<std::uint8_t>(block + (a[i + j] == b[i + j]));
    count += block;
  }
  for (; i < len; ++i) count += a[i] == b[i];
  return count;
}

// Walks on from `c` to where the next entry ends. The walker provides:
//   Match match_at(std::int64_t scan)   the matcher's answer for `scan`
//   void ensure(std::int64_t from, std::int64_t to)
//                                       the new data in [from, to) is about to be read
//   bool stop_at_run(std::int64_t scan) asked before each search run
//   bool stop_at_position(std::int64_t scan)
//                                       asked after each position of a search run
// Either stop returning true ends the walk with kHalt, `c` where it got to.
template <class Walker>
ScanStep next_entry(ScanCursor& c, const ScanData& d, Walker& walker) {
  // Whether old[old_pos] exists and equals new[new_pos]. Used under the
  // previous entry's offset, where old_pos is never negative (the offset
  // was taken at a new position no later than new_pos) but may be past the
  // end of the old data.
  const auto agrees = [&](std::int64_t old_pos, std::int64_t new_pos) {
    return old_pos < d.n && d.old_bytes[old_pos] == d.new_bytes[new_pos];
  };
  // The number of new positions q in [from, to) that agree under the
  // previous entry's offset.
  const auto agreeing = [&](std::int64_t from, std::int64_t to) -> std::int64_t {
    to = std::min(to, d.n - c.last_offset);
    if (to <= from) return 0;
    walker.ensure(from, to);
    return count_equal(d.old_bytes + from + c.last_offset, d.new_bytes + from, static_cast<std::size_t>(to - from));
  };
  while (c.scan < d.m) {
    // old_score counts the new bytes in [scan, score_end) that already
    // agree with the old data under the previous entry's offset.
    std::int64_t old_score = 0;
    c.scan += c.match_len;
    std::int64_t score_end = c.scan;
    if (walker.stop_at_run(c.scan)) return ScanStep::kHalt;
    while (c.scan < d.m) {
      const Match match = walker.match_at(c.scan);
      c.match_pos = match.pos;
      c.match_len = match.len;
      if (score_end < c.scan + c.match_len) {
        old_score += agreeing(score_end, c.scan + c.match_len);
        score_end = c.scan + c.match_len;
      }
      // Stop at a match no longer than what the previous offset gives
      // anyway (it needs no new entry), or at one clearly better.
      if ((c.match_len == old_score && c.match_len != 0) || c.match_len > old_score + 8) break;
      if (agrees(c.scan + c.last_offset, c.scan)) --old_score;
      ++c.scan;
      if (walker.stop_at_position(c.scan)) return ScanStep::kHalt;
    }
    if (c.match_len != old_score || c.scan == d.m) return ScanStep::kEntry;
  }
  return ScanStep::kEnd;
}

}  // namespace bindelta
