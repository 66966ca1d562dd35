// Promise-returning tasks: the three path texts of a call are queued as
// Node-API async work; a host worker thread runs the operation and the
// JavaScript thread settles the promise with its outcome.
//
// `start_task` and `complete_task` run on the JavaScript thread; the worker
// step makes no Node-API call and touches only the task and its result.
#pragma once

#include <node_api.h>

#include <array>
#include <string>

#include "binding/addon_error.h"

namespace bindelta {

enum class TaskKind { Diff, Patch, VerifyPatch };

// `DiffTask`, `PatchTask` and `VerifyPatchTask` hold the same three texts.
struct Task {
  TaskKind kind;
  std::string old_path;
  std::string new_path;
  std::string patch_path;
};

// The promise of the queued task, or the failure to make or queue it.
OpResult<napi_value> start_task(napi_env env, Task task);

}  // namespace bindelta
