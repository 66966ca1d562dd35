// The options object a promise-returning call may take as its fourth
// argument: what it asks for, checked on the JavaScript thread before the
// task starts. A wrong option throws a TypeError at once (code
// "ERR_INVALID_ARG_TYPE" for a wrong type, "ERR_INVALID_ARG_VALUE" for a
// value out of range) and no promise is made.
#pragma once

#include <node_api.h>

#include <string>

#include "binding/addon_error.h"
#include "ops/options.h"

namespace bindelta {

enum class TaskKind { Diff, Patch, VerifyPatch };

struct TaskOptions {
  DiffOptions diff;    // level, checksum (diff only)
  PatchOptions patch;  // maxOutputSize (patch and verify only)
  // memoryLimit goes into both.
  napi_value signal = nullptr;       // an AbortSignal, or none
  napi_value on_progress = nullptr;  // a function, or none
};

// The options in `value`; the defaults when it is not an object (null
// included). A failure has left its TypeError, or the exception a getter
// threw, pending (status PendingException).
OpResult<TaskOptions> read_task_options(napi_env env, TaskKind kind, napi_value value);

// Throws Node's TypeError `message` (". Received " and what `received` is
// follow) with `code`; the record that says it is pending.
AddonError throw_type_error(napi_env env, const char* code, const std::string& message, napi_value received);

}  // namespace bindelta
