#include "binding/task_queue.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace bindelta {

TaskQueue& TaskQueue::shared() {
  // Never destroyed: a thread may still wait on it while the process exits.
  static TaskQueue* queue = new TaskQueue();
  return *queue;
}

bool TaskQueue::push(std::shared_ptr<QueuedJob> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A thread for this job unless one is idle already (or all are started).
  if (idle_ <= jobs_.size() && threads_ < kTaskThreads) {
    try {
      std::thread(&TaskQueue::work, this).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // The threads there are will take the job in turn.
      if (threads_ == 0) return false;
    }
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  pushes_.fetch_add(1, std::memory_order_release);
  pushes_.notify_one();
  return true;
}

bool TaskQueue::remove(const QueuedJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& queued) { return queued.get() == job; });
  if (found == jobs_.end()) return false;
  jobs_.erase(found);
  return true;
}

void TaskQueue::work() {
  std::shared_ptr<QueuedJob> job;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Counted as idle before the job's end is told, so that a job pushed
    // in answer to it finds this thread.
    ++idle_;
    if (job != nullptr) {
      lock.unlock();
      job->ended();
      job.reset();
      lock.lock();
    }
    while (jobs_.empty()) {
      // A push after this load changes the counter, so the wait returns.
      const std::uint32_t seen = pushes_.load(std::memory_order_acquire);
      lock.unlock();
      pushes_.wait(seen, std::memory_order_acquire);
      lock.lock();
    }
    --idle_;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job->run();
    lock.lock();
  }
}

}  // namespace bindelta
