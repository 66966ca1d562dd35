// Promise-returning tasks: the three path texts of a call are queued as
// Node-API async work; a host worker thread runs the operation and the
// JavaScript thread settles the promise with its outcome.
//
// Every task runs under a `Control` (common/control.h) that the JavaScript
// thread may stop: when the options' AbortSignal fires, when the
// onProgress callback throws, and when the environment goes away (a
// worker's terminate, process.exit), so that no task outlives its
// environment by more than a moment and none leaves a temporary file.
// The worker wakes the JavaScript thread at most every kProgressInterval
// through a thread-safe function: there onProgress is called, or, when the
// environment no longer runs JavaScript (a worker being terminated waits
// for its tasks before any clean-up hook runs), the task is stopped.
// onProgress hears each phase's end once more before the promise settles,
// and nothing after.
//
// `start_task` and `complete_task` run on the JavaScript thread; the worker
// step makes no Node-API call but the thread-safe function's wake-up.
#pragma once

#include <node_api.h>

#include <string>

#include "binding/addon_error.h"
#include "binding/task_options.h"

namespace bindelta {

// `DiffTask`, `PatchTask` and `VerifyPatchTask` hold the same three texts.
struct Task {
  TaskKind kind;
  std::string old_path;
  std::string new_path;
  std::string patch_path;
};

// The promise of the queued task, or the failure to make or queue it. With
// an already aborted signal the promise is rejected at once and nothing is
// queued.
OpResult<napi_value> start_task(napi_env env, Task task, const TaskOptions& options = {});

}  // namespace bindelta
