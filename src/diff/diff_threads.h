// How many threads a diff uses: the diff's own and its helpers, for the
// suffix array and for the search.
#pragma once

namespace bindelta {

// At most this many threads work on a diff, the diff's own included: up to
// kMaxIndexThreads of them build the suffix array together, then all search.
inline constexpr unsigned kMaxDiffThreads = 8;
// More threads than this build the suffix array no faster, and on a busy
// host slower: its scans go step by step, and every step waits for the
// slowest thread.
inline constexpr unsigned kMaxIndexThreads = 4;

}  // namespace bindelta
