// What watches a task from the JavaScript thread: its Control, the wake-up
// that carries reports to the report function of lib/, the cancel function
// that lib/ calls when the AbortSignal fires, and the environment's set of
// tasks not yet completed, all stopped when the environment goes away (a
// worker's terminate; process.exit, whose "exit" listener lib/ adds and
// which calls `stop_tasks`).
//
// Everything here runs on the JavaScript thread, but `Watch::moved`, which
// the operation's thread calls through its Control, and the job counts of
// `Running`.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "binding/addon_error.h"
#include "binding/plain_args.h"
#include "binding/task_queue.h"
#include "common/control.h"

namespace bindelta::task_watch {

// What the JavaScript thread and the worker share about one task. The
// Control is the worker's; the rest belongs to the JavaScript thread, but
// for `wake`, which the worker uses under `mutex`.
struct Watch final : ProgressListener {
  Watch() : control(this) {}

  // Stops the task: its Control, then `on_stop` when there is one. Any
  // thread.
  void stop() {
    control.stop();
    if (on_stop) on_stop();
  }

  // From the worker, at most every kProgressInterval: have the JavaScript
  // thread report.
  void moved() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (wake != nullptr) napi_call_threadsafe_function(wake, nullptr, napi_tsfn_nonblocking);
  }

  Control control;
  // What else a stop must do: let go of a task that waits for its input
  // (set before the task is queued, then only called).
  std::function<void()> on_stop;
  std::mutex mutex;
  napi_threadsafe_function wake = nullptr;  // cleared when it closes

  const QueuedJob* job = nullptr;  // the task's job in the TaskQueue
  // Takes a task out of the queue before it ran (true then: it will never
  // run and is detached).
  std::function<bool(napi_env)> unqueued;

  // report(phase, done, total), a function of lib/ that never throws; none
  // when nobody listens.
  napi_ref report = nullptr;
  bool settled = false;  // no more reports
  int open_phase = 0;    // the first phase whose end is not reported
  int last_phase = -1;   // the last report
  std::uint64_t last_done = 0;
  std::uint64_t last_total = 0;
};

// The tasks of one environment that have not completed. Stopped all at
// once when the environment goes away: the queued ones never run, and the
// JavaScript thread waits for the running ones to give up, so that none
// outlives its environment by more than that moment and none leaves a
// temporary file.
struct Running {
  std::set<Watch*> tasks;  // JavaScript thread only

  // A job was queued (JavaScript thread); one ended on its thread, or was
  // taken out of the queue.
  void job_queued();
  void job_ended();

  // Takes the task's job out of the queue when it is still there (true:
  // it will never run). JavaScript thread.
  bool unqueue(Watch& watch);

  // Stops every task and waits until none of their jobs runs. JavaScript
  // thread; no task is settled.
  void stop_all();

 private:
  // Queued or running. Waited on as an atomic rather than through a
  // condition variable, which would need a newer libstdc++ than Node.js's.
  std::atomic<std::uint32_t> jobs_{0};
};

// The running tasks of `env`, made (with the clean-up hook that stops them
// when a worker is terminated) on the first call.
std::shared_ptr<Running> running_of(napi_env env);

// stopTasks(): stops the tasks of the calling environment and waits until
// none of them runs; lib/ calls it from the process's "exit" event.
napi_value stop_tasks(napi_env env, napi_callback_info info) noexcept;

// Reports the end of every phase passed since the last report, then where
// the current one stands.
void report(napi_env env, Watch& watch);

// A progress wake-up on the JavaScript thread: a report, or, when the
// environment no longer runs JavaScript, the task's stop.
void on_wake(napi_env env, Watch& watch);

// The task's cancel function: cancel() stops the task and returns true when
// it was still waiting for a thread (it then never runs and nothing more is
// heard of it), false otherwise (it ends as its operation gives up).
OpResult<napi_value> make_cancel(napi_env env, const std::shared_ptr<Watch>& watch);

// Ends everything that watches the task: the report function, the
// progress wake-up, the place among the running tasks. No report follows.
void detach(napi_env env, Watch& watch, Running& running);

}  // namespace bindelta::task_watch
