// How a long operation is watched and stopped from another thread.
//
// The operation's thread and the watcher share one `Control`. The watcher
// may call `stop` at any time; the operation polls `stopped` where its work
// already loops (every few ten thousand entries, bytes or positions) and
// then gives up with the error `aborted()`, releasing everything as on any
// other failure. Progress goes the other way: the operation numbers its
// phases 0, 1, ... and moves the current phase's `done` (and, where it is
// only estimated, its `total`) forward with plain stores; the watcher reads
// them whenever it likes. `poll` also tells a `ProgressListener`, at most
// every kProgressInterval, that there is something new to read, so that
// nothing has to wake up while nothing runs.
//
// Without a Control (a null pointer everywhere) the operations behave as
// they always did.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/error.h"

namespace bindelta {

// The error of an operation given up because its Control was stopped.
IoError aborted();

// Hears from the operation's thread that progress moved on.
class ProgressListener {
 public:
  virtual void moved() = 0;

 protected:
  ~ProgressListener() = default;
};

inline constexpr std::chrono::milliseconds kProgressInterval{100};

// The point k / m of the way from `from` to `to` (`to` once k reaches m,
// and for m = 0), for a phase that moves through a stretch of its figures
// as a piece of its work goes on.
inline std::uint64_t point_of(std::uint64_t from, std::uint64_t to, std::uint64_t k, std::uint64_t m) {
  if (m == 0 || k >= m) return to;
  const double share = static_cast<double>(k) / static_cast<double>(m);
  return from + static_cast<std::uint64_t>(static_cast<double>(to - from) * share);
}

class Control {
 public:
  static constexpr unsigned kMaxPhases = 4;

  Control() = default;
  // The listener hears at most every `interval` (kProgressInterval unless
  // given; zero: at every poll).
  explicit Control(ProgressListener* listener,
                   std::chrono::steady_clock::duration interval = kProgressInterval)
      : listener_(listener), interval_(interval) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Any thread, any number of times.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The operation's thread. Phase `index` begins with `total` units to do;
  // the phases before it count as complete.
  void begin(unsigned index, std::uint64_t total) {
    phases_[index].total.store(total, std::memory_order_relaxed);
    phases_[index].done.store(0, std::memory_order_relaxed);
    phase_.store(static_cast<int>(index), std::memory_order_release);
  }
  // The figures below go to the current phase; before the first they go
  // nowhere.
  //
  // `done` never goes back within a phase.
  void advance(std::uint64_t done) { current().done.store(done, std::memory_order_relaxed); }
  // advance(done) unless the phase is already further on.
  void raise(std::uint64_t done) {
    std::atomic<std::uint64_t>& now = current().done;
    if (done > now.load(std::memory_order_relaxed)) now.store(done, std::memory_order_relaxed);
  }
  // For a phase whose total is only estimated until it ends.
  void estimate(std::uint64_t total) { current().total.store(total, std::memory_order_relaxed); }
  // The current phase is done: done and total become the larger of the two.
  void complete() {
    Phase& phase = current();
    const std::uint64_t end =
        std::max(phase.done.load(std::memory_order_relaxed), phase.total.load(std::memory_order_relaxed));
    phase.total.store(end, std::memory_order_relaxed);
    phase.done.store(end, std::memory_order_relaxed);
  }

  // stopped(), and a word to the listener when the last was long enough
  // ago. Only one thread of the operation polls.
  bool poll() {
    if (listener_ != nullptr) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_word_) {
        next_word_ = now + interval_;
        listener_->moved();
      }
    }
    return stopped();
  }

  // The watcher: the current phase (-1 before the first), and a phase's
  // figures (those of phases before the current one are final).
  int phase() const { return phase_.load(std::memory_order_acquire); }
  // Which of its ways the operation takes (0, the usual one, unless it says
  // otherwise before its first phase): the watcher names the phases after it.
  void set_variant(unsigned variant) { variant_.store(variant, std::memory_order_relaxed); }
  unsigned variant() const { return variant_.load(std::memory_order_relaxed); }
  std::uint64_t done(unsigned index) const { return phases_[index].done.load(std::memory_order_relaxed); }
  std::uint64_t total(unsigned index) const { return phases_[index].total.load(std::memory_order_relaxed); }

 private:
  struct Phase {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
  };
  Phase& current() {
    const int phase = phase_.load(std::memory_order_relaxed);
    return phase < 0 ? unphased_ : phases_[static_cast<unsigned>(phase)];
  }

  std::atomic<bool> stopped_{false};
  std::atomic<int> phase_{-1};
  std::atomic<unsigned> variant_{0};
  std::array<Phase, kMaxPhases> phases_;
  Phase unphased_;
  ProgressListener* listener_ = nullptr;
  std::chrono::steady_clock::duration interval_ = kProgressInterval;
  std::chrono::steady_clock::time_point next_word_{};
};

// The checks for code that may run without a Control.
inline bool stopped(const Control* control) { return control != nullptr && control->stopped(); }
inline bool poll(Control* control) { return control != nullptr && control->poll(); }

}  // namespace bindelta
