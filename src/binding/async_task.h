// Tasks: the three path texts of a call (or its two byte inputs), with its
// plain options, go to the TaskQueue (binding/task_queue.h); one of the
// module's own threads runs the operation and the JavaScript thread hands
// its outcome to the task's settle function, brought back by the task's
// thread-safe function, which also keeps the event loop alive until then.
// lib/ owns the promise, the AbortSignal and onProgress; the native side
// sees only two functions of lib/ and gives back a cancel function.
//
// Every task runs under a `Control` (common/control.h) that the JavaScript
// thread may stop: through the cancel function (a task still waiting in
// the queue is taken out, and cancel() says so), and when the environment
// goes away (a worker's terminate, process.exit: its tasks are stopped and
// waited for, so that no task outlives its environment by more than a
// moment and none leaves a temporary file). The operation's thread wakes
// the JavaScript thread at most every kProgressInterval: there the report
// function hears where the work stands. It hears each phase's end once
// more just before the settle function is called, and nothing after.
//
// `start_task` and the completion run on the JavaScript thread; the
// operation's thread makes no Node-API call but the thread-safe function's.
#pragma once

#include <node_api.h>

#include <functional>
#include <string>

#include "binding/addon_error.h"
#include "binding/plain_args.h"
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

// Queues the task and returns its cancel function (task_watch.h), or the
// failure to queue it. `report` (may be null) is called as report(phase,
// done, total) with the phase's number; `done` once, as done(error, value,
// aborted): the operation's Error or undefined, the result (undefined, the
// verify answer, or a Buffer), and whether the operation gave up because
// its Control was stopped. Neither is called once cancel() has returned
// true.
OpResult<napi_value> start_task(napi_env env, Task task, const PlainOptions& options, napi_value report,
                                napi_value done);

}  // namespace bindelta
