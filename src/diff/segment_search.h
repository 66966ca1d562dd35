// The search of one segment of the new file, for the bounded search
// (diff/block_search.h): the walk, with the old file's cache and the
// segment's bytes of its own, and the stream it makes. One thread at a time
// uses a SegmentSearch; the table and the inputs are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/patch_stream.h"
#include "diff/block_search.h"
#include "diff/block_table.h"

namespace bindelta {

inline constexpr std::uint64_t kSegment = kBlockSearchSegment;
// The old file's cache: kPages pages of kPage bytes, each page of the file
// in one place (its number modulo kPages). Each searching thread has one.
inline constexpr std::uint64_t kPage = std::uint64_t{1} << 16;
inline constexpr std::uint64_t kPages = 16;
// Bytes compared at a time.
inline constexpr std::uint64_t kCompare = 4096;
// An extension ends once its score is this far below its best.
inline constexpr std::int64_t kGiveUp = 64;
// The bytes that must agree for a match under the previous old offset, and
// for one anywhere else.
inline constexpr std::uint64_t kResume = 16;
inline constexpr std::uint64_t kMinMatch = 24;
// Hashes are computed this many positions ahead, their slots fetched.
inline constexpr std::uint64_t kAhead = 32;
// A segment's bytes and what the lookups near its end read past it.
inline constexpr std::uint64_t kWindow = kSegment + kMaxSearchBlock + kAhead;
// A segment's stream: its new bytes, each a diff or an extra byte, and a
// control block an entry. Every match but a segment's last covers at least
// kResume new bytes, and an entry is written before each match and one at
// the end, so the entries are at most kSegment / kResume + 3.
inline constexpr std::uint64_t kFragment = kSegment + kControlEntrySize * (kSegment / kResume + 3);
// The most bytes of the entry held back at a seam: an entry that runs
// across seams is written every kHeld bytes at least.
inline constexpr std::uint64_t kHeld = std::uint64_t{1} << 20;
// Segments handed out at a time: the helpers search the next ones while
// this thread writes those before.
inline constexpr std::size_t kSegmentsPerRound = 8;

// What one SegmentSearch holds.
inline constexpr std::uint64_t kSegmentSearchBytes = kPages * kPage + kPages * 8 + kWindow + kCompare;
static_assert(kMinMatch <= kMinSearchBlock + kAhead);  // within what the walk reaches
static_assert(kResume <= kMinMatch);
static_assert(kSegment <= kHeld);  // a segment's last entry is held whole

// The stream of one segment of the new file, made by a searching thread
// and written by the search's own. Its entries' seeks are those between its
// own entries; the last entry's seek is 0 until the next segment's first
// old position is known.
struct Fragment {
  std::unique_ptr<std::uint8_t[]> bytes;  // kFragment bytes
  std::uint64_t size = 0;
  std::uint64_t last = 0;     // where the last entry's control block is
  ControlEntry last_entry{};  // that entry, with seek 0
  ControlEntry first_entry{};  // the first entry, at the start of `bytes`
  std::uint64_t first_old = 0;  // the old position its first entry starts from
  std::uint64_t end_old = 0;    // the old position after its last entry
  std::optional<IoError> error;
};

// What the search of every segment shares, read only while segments are
// searched.
struct SearchShared {
  PositionedInput& old_input;
  PositionedInput& new_input;
  std::uint64_t old_size;
  std::uint64_t new_size;
  std::uint64_t block;
  std::uint64_t top_power;  // kMul^(block / 8), for roll8
  const BlockTable& table;
};

// Searches one segment at a time.
//
// The walk of a segment starts afresh at its first byte: no match carries
// over from the segment before, so a match that runs across the boundary is
// found again within a block of it and grown back to the boundary. A match
// is grown forward to the segment's end at most. The stream of a segment
// therefore depends on the segment's bounds only, never on which thread
// searched it or when.
class SegmentSearch {
 public:
  // A search with its buffers, or null when they cannot be had.
  static std::unique_ptr<SegmentSearch> make(const SearchShared& shared);
  virtual ~SegmentSearch() = default;

  // Makes the stream of new[start .. end) (end - start at most kSegment)
  // in `out`; a read's error or running out of room goes to out.error.
  virtual void search(std::uint64_t start, std::uint64_t end, Fragment& out) = 0;
};

}  // namespace bindelta
