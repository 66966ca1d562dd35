// Promise-returning tasks: the three path texts of a call, with its
// options, go to the TaskQueue (binding/task_queue.h); one of the module's
// own threads runs the operation and the JavaScript thread settles the
// promise with its outcome, brought back by the task's thread-safe
// function, which also keeps the event loop alive until then.
//
// Every task runs under a `Control` (common/control.h) that the JavaScript
// thread may stop: when the options' AbortSignal fires (a task still waiting
// in the queue is taken out and rejects at once), when the onProgress
// callback throws, and when the environment goes away (a worker's
// terminate, process.exit: its tasks are stopped and waited for, so that no
// task outlives its environment by more than a moment and none leaves a
// temporary file). The operation's thread wakes the JavaScript thread at
// most every kProgressInterval: there onProgress is called. onProgress hears
// each phase's end once more before the promise settles, and nothing after;
// by then a diff's or a patch's output is in place, so a throw there is
// dropped and the promise resolves. Otherwise whatever user code throws
// (onProgress, the signal's getters and methods) rejects the promise with
// the value thrown.
//
// `start_task` and the completion run on the JavaScript thread; the
// operation's thread makes no Node-API call but the thread-safe function's.
#pragma once

#include <node_api.h>

#include <functional>
#include <string>

#include "binding/addon_error.h"
#include "binding/task_options.h"
#include "common/byte_buffer.h"

namespace bindelta {

// `DiffTask`, `PatchTask` and `VerifyPatchTask` hold the same three texts.
// A diff or a patch of buffers holds, in their place, its own copies of the
// two inputs (`first`: the old data; `second`: the new data or the patch),
// and resolves with a Buffer of its result. A patch whose bytes arrive on
// a descriptor holds it in `patch_descriptor` (its `patch_path` is then
// what errors call the patch), and what else a stop must do in `on_stop`.
struct Task {
  TaskKind kind;
  std::string old_path;
  std::string new_path;
  std::string patch_path;
  bool in_memory = false;
  ByteBuffer first{};
  ByteBuffer second{};
  ByteBuffer output{};
  FileHandle patch_descriptor{};
  std::function<void()> on_stop{};
};

// The promise of the queued task, or the failure to make or queue it. With
// an already aborted signal the promise is rejected at once and nothing is
// queued. With `stopper`, a function that stops the task goes there
// (task_watch::make_stopper); it stays null when nothing was queued.
OpResult<napi_value> start_task(napi_env env, Task task, const TaskOptions& options = {},
                                napi_value* stopper = nullptr);

}  // namespace bindelta
