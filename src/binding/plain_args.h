// The plain values the JavaScript layer (lib/) hands to the native entry
// points once it has checked the caller's options: numbers, booleans, views
// of bytes and functions, at fixed places. Nothing here reads an options
// object or calls user code.
//
// The entries are reachable through the .node file itself, so a value that
// is not what lib/ sends is refused with a short TypeError ("bindelta:
// invalid native argument"), never trusted. JavaScript thread only.
#pragma once

#include <node_api.h>

#include "binding/addon_error.h"
#include "common/bytes.h"
#include "ops/options.h"

namespace bindelta {

enum class TaskKind { Diff, Patch, VerifyPatch };

// How many values the option tail has, in this order: level, checksum,
// format, header, memoryLimit, maxOutputSize, mode. A number that is -1
// stands for "not given" (memoryLimit, maxOutputSize, mode); each operation
// takes the ones it knows.
inline constexpr std::size_t kPlainOptionCount = 7;

struct PlainOptions {
  DiffOptions diff;
  PatchOptions patch;
};

// The option tail at `values` (kPlainOptionCount of them).
OpResult<PlainOptions> read_plain_options(napi_env env, const napi_value* values);

// The tail of a task entry's arguments, after its paths or byte inputs:
// the plain options, then report (a function or undefined) and done (a
// function).
inline constexpr std::size_t kTaskTail = kPlainOptionCount + 2;

struct TaskTail {
  PlainOptions options;
  napi_value report = nullptr;
  napi_value done = nullptr;
};

// The task tail at `values` (kTaskTail of them).
OpResult<TaskTail> read_task_tail(napi_env env, const napi_value* values);

// The bytes a Buffer, another TypedArray of a known element type or a
// DataView covers.
OpResult<ByteSpan> read_view(napi_env env, napi_value value);

// `value` when it is a function; null when `optional` and it is undefined.
OpResult<napi_value> read_function(napi_env env, napi_value value, bool optional);

// Throws the TypeError of a value lib/ would never send; the record that
// says it is pending.
AddonError invalid_native_argument(napi_env env);

}  // namespace bindelta
