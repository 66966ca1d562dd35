/*
 * Hands the numbered parts of a job to helper threads and the calling thread through one packed
 * atomic word, claims_. The caller stores the job, then claims_, then raises generation_ to wake
 * the helpers. Caller and helpers take parts by compare-and-exchange until none is left. done_
 * counts the calls that have returned, and the caller waits for it to reach the job's total.
 */
#include "common/work_team.h"

#include <sched.h>

#include <system_error>

#include "common/platform.h"

namespace bindelta {

unsigned usable_cores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned reported = std::thread::hardware_concurrency();
  return reported > 0 ? reported : 1;
}

namespace {

constexpr std::uint32_t generation_of(std::uint64_t claims) { return static_cast<std::uint32_t>(claims >> 32); }
constexpr std::size_t parts_of(std::uint64_t claims) { return (claims >> 16) & 0xFFFF; }
constexpr std::size_t next_of(std::uint64_t claims) { return claims & 0xFFFF; }

}  // namespace

std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& value, std::uint32_t seen) {
  std::uint32_t now = value.load(std::memory_order_acquire);
  for (unsigned spins = 0; now == seen && spins < kWaitSpins; ++spins) {
    spin_pause();
    now = value.load(std::memory_order_acquire);
  }
  while (now == seen) {
    value.wait(seen, std::memory_order_acquire);
    now = value.load(std::memory_order_acquire);
  }
  return now;
}

void wait_for(const std::atomic<std::uint32_t>& value, std::uint32_t wanted) {
  for (std::uint32_t now = value.load(std::memory_order_acquire); now != wanted;) now = wait_for_change(value, now);
}

WorkTeam::WorkTeam(unsigned threads) {
  for (unsigned id = 1; id < threads; ++id) {
    try {
      helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The helpers already started stay; with none at all, the caller runs every part itself.
      break;
    }
  }
}

WorkTeam::~WorkTeam() {
  // Relaxed is enough: the release increment below comes after it, and a helper acquires
  // generation_ before reading stop_.
  stop_.store(true, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void WorkTeam::publish(std::size_t parts) {
  // Three parts published as generation 5 make claims_ 0x0000000500030000, next part 0.
  job_generation_ = generation_.load(std::memory_order_relaxed) + 1;
  job_parts_ = static_cast<std::uint32_t>(parts);
  done_.store(0, std::memory_order_relaxed);
  // Release: whoever claims a part of this job sees the job.
  claims_.store((std::uint64_t{job_generation_} << 32) | (std::uint64_t{parts} << 16), std::memory_order_release);
  if (!helpers_.empty() && parts != 0) {
    generation_.store(job_generation_, std::memory_order_release);
    generation_.notify_all();
  }
}

void WorkTeam::finish() {
  take_parts(job_generation_);
  wait_for(done_, job_parts_);
}

void WorkTeam::take_parts(std::uint32_t generation) {
  std::uint64_t claims = claims_.load(std::memory_order_acquire);
  while (generation_of(claims) == generation && next_of(claims) < parts_of(claims)) {
    // Adding 1 cannot carry out of the low 16 bits, since next is below parts. A failed exchange
    // reloads claims, so the generation is checked again.
    if (!claims_.compare_exchange_weak(claims, claims + 1, std::memory_order_acquire)) continue;
    // The job stays in place until this part is counted done.
    call_(job_, next_of(claims));
    done_.fetch_add(1, std::memory_order_release);
    done_.notify_all();
    claims = claims_.load(std::memory_order_acquire);
  }
}

void WorkTeam::work() {
  // Equal to generation_'s initial value, so a helper that gets going after the first job is
  // published still sees a change.
  std::uint32_t seen = 0;
  for (;;) {
    seen = wait_for_change(generation_, seen);
    if (stop_.load(std::memory_order_relaxed)) return;
    take_parts(seen);
  }
}

}  // namespace bindelta
