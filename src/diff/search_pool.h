// Helper threads that search ahead of the diff's thread.
//
// While the diff's thread walks through a stretch of consecutive positions,
// as it does where old and new data have little in common, the helpers of
// the diff's work team search the positions after the one it needs. The
// diff's thread opens a window of positions, cut into shares; any thread may
// claim a free share and search its positions, and the diff's thread takes
// its results in order, searching itself whatever no helper has claimed, so
// it never waits for a helper that is asleep. The results are the same
// whichever thread finds them. There are two windows, used in turn, so that
// opening a new one need not wait for helpers still busy with shares of the
// last one, whose results are no longer wanted. Every wait is the work
// team's: spin for a while, then sleep.
//
// Only the diff's thread calls the pool; the matcher and the team outlive it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/work_team.h"
#include "diff/matcher.h"

namespace bindelta {

template <class Index>
class SearchPool {
 public:
  // The most positions in one share, and the most shares in a window.
  static constexpr std::size_t kMaxShare = Matcher<Index>::kMaxBatch;
  static constexpr std::size_t kShares = 2 * kMaxDiffThreads;

  // Hands every helper of `team` one part of a job that serves the pool
  // until the pool is destroyed; the team runs no other job meanwhile.
  SearchPool(const Matcher<Index>& matcher, WorkTeam& team)
      : matcher_(matcher), team_(team), helper_count_(team.helper_count()) {
    for (Window& window : windows_) {
      for (auto& state : window.states) state.store(kDone, std::memory_order_relaxed);
    }
    team_.start(helper_count_, serve_);
  }

  // Waits for the shares being searched, then ends the helpers' job; a part
  // no helper has claimed yet ends at once in the caller's hands.
  ~SearchPool() {
    for (Window& window : windows_) close(window);
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    team_.finish();
  }

  SearchPool(const SearchPool&) = delete;
  SearchPool& operator=(const SearchPool&) = delete;

  std::size_t helper_count() const { return helper_count_; }

  // Whether `scan` lies in the open window.
  bool covers(std::int64_t scan) const {
    const Window& window = current();
    return scan >= window.start && scan < window.start + window.count;
  }
  std::int64_t window_end() const { return current().start + current().count; }

  // Opens a window of `count` positions from `scan` on, in shares of
  // `share` (at most kMaxShare) positions and at most kShares of them. The
  // unclaimed shares of the window open so far are withdrawn.
  void open_window(std::int64_t scan, std::size_t count, std::size_t share) {
    cancel();
    const unsigned next = 1 - current_.load(std::memory_order_relaxed);
    Window& window = windows_[next];
    close(window);
    window.start = scan;
    window.count = static_cast<std::int64_t>(count);
    window.share = share;
    const std::size_t shares = (count + share - 1) / share;
    // Release: a helper that claims one of these shares sees the window.
    for (std::size_t k = 0; k < kShares; ++k) {
      window.states[k].store(k < shares ? kFree : kDone, std::memory_order_release);
    }
    current_.store(next, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }

  // Withdraws the unclaimed shares of the open window.
  void cancel() {
    for (auto& state : current().states) {
      std::uint32_t expected = kFree;
      state.compare_exchange_strong(expected, kDone, std::memory_order_relaxed);
    }
  }

  // The result for `scan`, which the open window covers.
  Match at(std::int64_t scan) {
    Window& window = current();
    const auto index = static_cast<std::size_t>(scan - window.start);
    const std::size_t k = index / window.share;
    std::uint32_t expected = kFree;
    if (window.states[k].compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
      run_share(window, k);
    } else {
      wait_for(window.states[k], kDone);
    }
    return window.results[index];
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kTaken = 1;
  static constexpr std::uint32_t kDone = 2;

  struct Window {
    std::array<std::atomic<std::uint32_t>, kShares> states;
    // Written by the diff's thread before it frees the shares.
    std::int64_t start = 0;
    std::int64_t count = 0;
    std::size_t share = 1;
    std::array<Match, kMaxShare * kShares> results;
  };

  Window& current() { return windows_[current_.load(std::memory_order_relaxed)]; }
  const Window& current() const { return windows_[current_.load(std::memory_order_relaxed)]; }

  // Withdraws the unclaimed shares of `window` and waits for the claimed
  // ones, so that nothing writes into its results any more.
  static void close(Window& window) {
    for (auto& state : window.states) {
      std::uint32_t expected = kFree;
      if (!state.compare_exchange_strong(expected, kDone, std::memory_order_relaxed)) wait_for(state, kDone);
    }
  }

  void run_share(Window& window, std::size_t k) {
    const std::size_t first = k * window.share;
    const std::size_t count = std::min(window.share, static_cast<std::size_t>(window.count) - first);
    matcher_.find_batch(window.start + static_cast<std::int64_t>(first), count, window.results.data() + first);
    window.states[k].store(kDone, std::memory_order_release);
    window.states[k].notify_all();
  }

  // What each helper runs, as its part of the team's job.
  struct Serve {
    SearchPool* pool;
    void operator()(std::size_t /*part*/) const { pool->work(); }
  };

  void work() {
    std::uint32_t seen = 0;
    for (;;) {
      seen = wait_for_change(generation_, seen);
      if (stop_.load(std::memory_order_relaxed)) return;
      // Shares are claimed from the back, the diff's thread taking them
      // from the front. A share claimed in a window that has been replaced
      // meanwhile is still searched in full; the diff's thread does not use
      // it, and does not reuse that window before it is done.
      Window& window = current();
      for (std::size_t k = kShares; k-- > 0;) {
        std::uint32_t expected = kFree;
        if (window.states[k].compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
          run_share(window, k);
        }
      }
    }
  }

  const Matcher<Index>& matcher_;
  WorkTeam& team_;
  std::size_t helper_count_;
  const Serve serve_{this};
  // Bumped, and notified, at every new window and at the end.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<bool> stop_{false};
  std::array<Window, 2> windows_;
  // Which of the two windows is open; only the diff's thread changes it. A
  // helper that read it just before a change may still finish a share of
  // the window before, whose results are then not used.
  std::atomic<unsigned> current_{0};
};

}  // namespace bindelta
