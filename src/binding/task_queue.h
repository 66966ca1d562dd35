// The threads that run the operations of promise-returning calls, and the
// queue in front of them.
//
// One queue serves the whole process (the main thread and every worker
// environment). At most kTaskThreads jobs run at once, each on a thread of
// its own that the queue starts when it is first needed and keeps waiting
// for more work afterwards; further jobs wait in the order they were pushed.
// These threads are the module's own, so libuv's thread pool stays free for
// the file system, DNS and zlib calls of the rest of the program.
//
// A job still in the queue can be taken out again (`remove`), and then never
// runs. The queue lives as long as the process: it is never destroyed, so
// its threads never race a static destructor at exit.
//
// No Node-API call is made here; any thread may push and remove.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace bindelta {

inline constexpr unsigned kTaskThreads = 4;

class QueuedJob {
 public:
  virtual ~QueuedJob() = default;
  // On one of the queue's threads, once, unless the job was removed first;
  // then `ended`, on the same thread, once it counts as free for the next
  // job.
  virtual void run() = 0;
  virtual void ended() = 0;
};

class TaskQueue {
 public:
  static TaskQueue& shared();

  // Queues `job`; false (and nothing queued) when no thread runs jobs and
  // none can be started.
  bool push(std::shared_ptr<QueuedJob> job);
  // Takes `job` out of the queue: true when it was still waiting there (it
  // will not run), false when a thread has taken it already or it was never
  // queued.
  bool remove(const QueuedJob* job);

  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

 private:
  void work();

  // The waits go through an atomic counter rather than a condition variable
  // (and the jobs through a list rather than a deque): the binary then needs
  // no libstdc++ newer than the one Node.js itself is linked with.
  std::mutex mutex_;
  std::atomic<std::uint32_t> pushes_{0};  // bumped after every push
  std::list<std::shared_ptr<QueuedJob>> jobs_;
  unsigned threads_ = 0;  // started, each running or waiting for a job
  unsigned idle_ = 0;     // of those, waiting for a job
};

}  // namespace bindelta
