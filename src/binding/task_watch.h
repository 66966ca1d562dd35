// What watches a running task from the JavaScript thread: its Control, the
// progress wake-up that carries reports to onProgress, the AbortSignal's
// listener, and the environment's set of running tasks, all stopped when
// the environment goes away (a worker's terminate, process.exit).
//
// Everything here runs on the JavaScript thread, but `Watch::moved`, which
// the worker calls through its Control.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "binding/addon_error.h"
#include "binding/task_options.h"
#include "common/control.h"

namespace bindelta::task_watch {

// What the JavaScript thread and the worker share about one task. The
// Control is the worker's; the rest belongs to the JavaScript thread, but
// for `wake`, which the worker uses under `mutex`.
struct Watch final : ProgressListener {
  explicit Watch(TaskKind task_kind) : control(this), kind(task_kind) {}

  // From the worker, at most every kProgressInterval: have the JavaScript
  // thread report.
  void moved() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (wake != nullptr) napi_call_threadsafe_function(wake, nullptr, napi_tsfn_nonblocking);
  }

  Control control;
  std::mutex mutex;
  napi_threadsafe_function wake = nullptr;  // cleared when it closes

  TaskKind kind;
  napi_ref signal = nullptr;
  napi_ref listener = nullptr;     // the signal's abort listener
  napi_ref on_progress = nullptr;
  napi_ref thrown = nullptr;       // [what onProgress threw]
  bool settled = false;            // no more reports
  int open_phase = 0;              // the first phase whose end is not reported
  int last_phase = -1;             // the last report
  std::uint64_t last_done = 0;
  std::uint64_t last_total = 0;
};

// The tasks of one environment that have not completed; JavaScript thread
// only. Stopped all at once when the environment goes away.
struct Running {
  std::set<Watch*> tasks;
  void stop_all() {
    for (Watch* watch : tasks) watch->control.stop();
  }
};

// The running tasks of `env`, made (with the clean-up hook and the "exit"
// listener that stop them) on the first call.
std::shared_ptr<Running> running_of(napi_env env);

// Reports the end of every phase passed since the last report, then where
// the current one stands.
void report(napi_env env, Watch& watch);

// The progress wake-up's call on the JavaScript thread (context: the
// Watch), and its finalizer (data: a std::shared_ptr<Watch>*).
void on_wake(napi_env env, napi_value js_callback, void* context, void* data);
void wake_closed(napi_env env, void* data, void* hint);

// Adds the abort listener to `signal` (`{ once: true }`).
OpResult<> listen(napi_env env, const std::shared_ptr<Watch>& watch, napi_value signal);

// The error of an aborted task: name "AbortError", code "ABORT_ERR", and
// the signal's reason (when there is a signal) as its cause.
OpResult<napi_value> make_signal_abort_error(napi_env env, napi_value signal);

// object[name], or the failure to read the signal's property.
OpResult<napi_value> get_property(napi_env env, napi_value object, const char* name);

// Ends everything that watches the task: the signal's listener, the
// progress wake-up, the place among the running tasks. No report follows.
void detach(napi_env env, Watch& watch, Running& running);

}  // namespace bindelta::task_watch
