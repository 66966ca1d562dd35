/*
 * Turns the arguments of a native call into byte views and options, then either runs the diff or
 * patch at once or queues it as a task. The four entries at the end only pick a template instance.
 * Both templates read their arguments through read_call, and an early error return inside their
 * lambda goes to guarded_callback.
 */
#include "binding/buffer_calls.h"

#include <array>
#include <cstring>

#include "binding/async_task.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/plain_args.h"
#include "ops/buffers.h"

namespace bindelta {

namespace {

// The spans own nothing: they point into the caller's views, so a Call must not outlive the native
// call that filled it.
struct Call {
  ByteSpan first;
  ByteSpan second;
  PlainOptions options;
  napi_value report = nullptr;
  napi_value done = nullptr;
};

// The two views, then the plain options, then (for a task) report and done.
OpResult<Call> read_call(napi_env env, napi_callback_info info, bool task) {
  BD_ASSIGN(const auto argv, (fetch_values<2 + kTaskTail>(env, info)));
  Call call;
  BD_ASSIGN(call.first, read_view(env, argv[0]));
  BD_ASSIGN(call.second, read_view(env, argv[1]));
  BD_ASSIGN(call.options, read_plain_options(env, argv.data() + 2));
  if (task) {
    // With n plain options, report sits at index 2 + n and done right after it. A synchronous call
    // leaves both null.
    BD_ASSIGN(call.report, read_function(env, argv[2 + kPlainOptionCount], true));
    BD_ASSIGN(call.done, read_function(env, argv[2 + kPlainOptionCount + 1], false));
  }
  return call;
}

OpResult<ByteBuffer> copy_of(ByteSpan bytes) {
  ByteBuffer copy;
  // Returning here keeps memcpy from being given the null pointer an empty span may hold.
  if (bytes.empty()) return copy;
  BD_TRY(copy.reserve(bytes.size()));
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  copy.commit(bytes.size());
  return copy;
}

template <TaskKind Kind>
napi_value run_sync(napi_env env, napi_callback_info info) {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(Call call, read_call(env, info, false));
    // Every kind but Diff takes the patch branch, so instantiate this only for Diff and Patch.
    if constexpr (Kind == TaskKind::Diff) {
      BD_ASSIGN(ByteBuffer patch, diff_buffers(call.first, call.second, call.options.diff));
      return make_buffer(env, std::move(patch));
    } else {
      BD_ASSIGN(ByteBuffer output, patch_buffers(call.first, call.second, call.options.patch));
      return make_buffer(env, std::move(output));
    }
  });
}

template <TaskKind Kind>
napi_value run_async(napi_env env, napi_callback_info info) {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(Call call, read_call(env, info, true));
    Task task{Kind, {}, {}, {}};
    // The three paths stay empty; this flag makes the job use first and second, and settle with a
    // Buffer.
    task.in_memory = true;
    // If either copy fails, start_task is never reached: nothing is queued and done is not called.
    BD_ASSIGN(task.first, copy_of(call.first));
    BD_ASSIGN(task.second, copy_of(call.second));
    return start_task(env, std::move(task), call.options, call.report, call.done);
  });
}

}  // namespace

napi_value diff_buffers_sync(napi_env env, napi_callback_info info) { return run_sync<TaskKind::Diff>(env, info); }
napi_value patch_buffers_sync(napi_env env, napi_callback_info info) { return run_sync<TaskKind::Patch>(env, info); }
napi_value diff_buffers_async(napi_env env, napi_callback_info info) { return run_async<TaskKind::Diff>(env, info); }
napi_value patch_buffers_async(napi_env env, napi_callback_info info) { return run_async<TaskKind::Patch>(env, info); }

}  // namespace bindelta
