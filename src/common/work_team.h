// A few threads that run one job together with the thread that hands it out.
//
// A job is a number of parts, each a call part(k); the caller takes parts
// too and returns once every part has been run. Parts are claimed one at a
// time, so a helper the system keeps waiting only delays the parts it has
// already claimed.
//
// Every wait here and in the jobs run on a team is the same: spin for a
// while with the processor's spin-wait hint, then sleep on the atomic word
// until whoever changes it notifies it (`wait_for_change`, `wait_for`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace bindelta {

// How many times a waiting thread spins before it sleeps.
inline constexpr unsigned kWaitSpins = 1u << 14;

// Waits until `value` is no longer `seen` and returns what it is then: spins
// for a while, then sleeps until notified. A thread that changes a value
// another may wait on calls its notify_all.
std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& value, std::uint32_t seen);
// Waits the same way until `value` is `wanted`.
void wait_for(const std::atomic<std::uint32_t>& value, std::uint32_t wanted);

// The processors this thread may run on: those of its affinity mask (as
// `taskset` or a container's cpuset leaves it), or what the system reports
// when the mask cannot be read; at least 1.
unsigned usable_cores();

class WorkTeam {
 public:
  // The most parts of one job.
  static constexpr std::size_t kMaxParts = 0xFFFF;

  // Starts threads - 1 helpers, or fewer when the system refuses more.
  explicit WorkTeam(unsigned threads);
  ~WorkTeam();
  WorkTeam(const WorkTeam&) = delete;
  WorkTeam& operator=(const WorkTeam&) = delete;

  // The helpers and the caller.
  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }
  unsigned helper_count() const { return static_cast<unsigned>(helpers_.size()); }

  // Calls part(k) for every k below `parts` (at most kMaxParts) and returns
  // when all the calls have returned. `part` must not throw. Only one thread
  // hands out jobs.
  template <class F>
  void run(std::size_t parts, const F& part) {
    start(parts, part);
    finish();
  }

  // The two halves of run: start hands the job to the helpers and returns
  // at once, so that the caller can do something else meanwhile; finish
  // takes the parts still unclaimed and waits for the others. `part` must
  // live until finish returns, and no other job may start before it.
  template <class F>
  void start(std::size_t parts, const F& part) {
    job_ = &part;
    call_ = [](const void* job, std::size_t k) { (*static_cast<const F*>(job))(k); };
    publish(parts);
  }
  void finish();

 private:
  void publish(std::size_t parts);
  // Runs parts of the job `generation` until none is left unclaimed.
  void take_parts(std::uint32_t generation);
  void work();

  std::vector<std::thread> helpers_;
  // Written by the caller before a job is published, and not again before
  // all its parts are done.
  const void* job_ = nullptr;
  void (*call_)(const void*, std::size_t) = nullptr;
  // The job's generation (high 32 bits), its number of parts (next 16) and
  // the next unclaimed part (low 16): a part is claimed by one exchange
  // that also checks it belongs to the job the claimer saw.
  std::atomic<std::uint64_t> claims_{0};
  // The job handed out last, as its caller knows it.
  std::uint32_t job_generation_ = 0;
  std::uint32_t job_parts_ = 0;
  // Parts of the job run to their end; notified at every change.
  std::atomic<std::uint32_t> done_{0};
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace bindelta
