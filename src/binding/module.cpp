// Module registration and the export table of the native module, which
// lib/ wraps (lib/api.js): the exports callers see are lib/'s.
//
// The host calls `napi_register_module_v1` once per JavaScript environment.
// It defines the ten functions of `kExports` on the exports object, in table
// order (the seven synchronous path calls, then the three task entries that
// take plain values), then the three task classes, whose constructors
// always throw, then the entries of `kBufferExports` (binding/buffer_calls.h
// and the exit hook's stopTasks), then the hidden startPatchStream
// (binding/patch_stream.h). Each path function fetches its arguments and
// converts the paths to UTF-8 texts in order before it looks at anything
// else, and calls its operation (synchronously, or as a task).
#include <node_api.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <thread>

#include "binding/async_task.h"
#include "binding/buffer_calls.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/patch_stream.h"
#include "binding/plain_args.h"
#include "binding/task_watch.h"
#include "ops/diff_files.h"
#include "ops/file_queries.h"
#include "ops/inspect.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"

namespace bindelta {

namespace {

// Fetches N arguments (missing ones read as undefined, extra ones are
// ignored) and converts them in order; the first failure wins.
template <std::size_t N>
OpResult<Args<N>> fetch_args(napi_env env, napi_callback_info info) {
  BD_ASSIGN(const auto argv, fetch_values<N>(env, info));
  return read_texts<N>(env, argv.data());
}

// Runs `body` and turns its error, or what it threw, into a pending
// exception.
template <class Body>
napi_value call(napi_env env, Body&& body) {
  return guarded_callback(env, std::forward<Body>(body));
}

napi_value diff_sync(napi_env env, napi_callback_info info) {
  return call(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(auto args, fetch_args<3>(env, info));
    BD_TRY(diff_files(args[0], args[1], args[2]));
    return make_undefined(env);
  });
}

napi_value patch_sync(napi_env env, napi_callback_info info) {
  return call(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(auto args, fetch_args<3>(env, info));
    BD_TRY(patch_files(args[0], args[1], args[2]));
    return make_undefined(env);
  });
}

napi_value verify_patch_sync(napi_env env, napi_callback_info info) {
  return call(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(auto args, fetch_args<3>(env, info));
    BD_ASSIGN(bool same, verify_patch_files(args[0], args[1], args[2]));
    return make_boolean(env, same);
  });
}

napi_value get_patch_info(napi_env env, napi_callback_info info) {
  return call(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(auto args, fetch_args<1>(env, info));
    BD_ASSIGN(PatchInfo patch, get_patch_info_sync(args[0]));
    return make_patch_info(env, patch.size);
  });
}

napi_value get_file_size(napi_env env, napi_callback_info info) {
  return call(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(auto args, fetch_args<1>(env, info));
    BD_ASSIGN(double size, get_file_size_sync(args[0]));
    return make_number(env, size);
  });
}

napi_value check_file_access(napi_env env, napi_callback_info info) {
  return call(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(auto args, fetch_args<1>(env, info));
    BD_TRY(check_file_access_sync(args[0]));
    return make_undefined(env);
  });
}

napi_value get_compression_ratio(napi_env env, napi_callback_info info) {
  return call(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(auto args, fetch_args<3>(env, info));
    BD_ASSIGN(CompressionRatio sizes, get_compression_ratio_sync(args[0], args[1], args[2]));
    return make_number_object(env, {{"oldSize", sizes.old_size},
                                    {"newSize", sizes.new_size},
                                    {"patchSize", sizes.patch_size},
                                    {"ratio", sizes.ratio}});
  });
}

// startDiff, startPatch, startVerify: the three paths (converted as for the
// synchronous twins, before anything else is looked at), then the task
// tail; returns the task's cancel function.
template <TaskKind Kind>
napi_value start(napi_env env, napi_callback_info info) {
  return call(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(const auto argv, (fetch_values<3 + kTaskTail>(env, info)));
    BD_ASSIGN(Args<3> texts, read_texts<3>(env, argv.data()));
    BD_ASSIGN(TaskTail tail, read_task_tail(env, argv.data() + 3));
    // Relative paths are resolved where the call was made, whatever changes
    // the current directory before the task runs.
    tail.options.diff.base = tail.options.patch.base = PathBase::pinned();
    return start_task(env, Task{Kind, std::move(texts[0]), std::move(texts[1]), std::move(texts[2])}, tail.options,
                      tail.report, tail.done);
  });
}

struct ExportRow {
  const char* js_name;
  const char* internal_name;
  std::size_t arg_count;  // how many arguments the callback fetches
  napi_callback callback;
};

constexpr std::array<ExportRow, 10> kExports{{
    {"diffSync", "diff_sync", 3, diff_sync},
    {"patchSync", "patch_sync", 3, patch_sync},
    {"verifyPatchSync", "verify_patch_sync", 3, verify_patch_sync},
    {"getPatchInfoSync", "get_patch_info_sync", 1, get_patch_info},
    {"getFileSizeSync", "get_file_size_sync", 1, get_file_size},
    {"checkFileAccessSync", "check_file_access_sync", 1, check_file_access},
    {"getCompressionRatioSync", "get_compression_ratio_sync", 3, get_compression_ratio},
    {"startDiff", "start_diff", 3 + kTaskTail, start<TaskKind::Diff>},
    {"startPatch", "start_patch", 3 + kTaskTail, start<TaskKind::Patch>},
    {"startVerify", "start_verify", 3 + kTaskTail, start<TaskKind::VerifyPatch>},
}};

constexpr std::array<const char*, 3> kTaskClasses{"DiffTask", "PatchTask", "VerifyPatchTask"};

// After the classes: the calls on bytes in memory, and the exit hook's
// native half.
constexpr std::array<ExportRow, 5> kBufferExports{{
    {"diffBuffersSync", "diff_buffers_sync", 2 + kPlainOptionCount, diff_buffers_sync},
    {"patchBuffersSync", "patch_buffers_sync", 2 + kPlainOptionCount, patch_buffers_sync},
    {"startDiffBuffers", "start_diff_buffers", 2 + kTaskTail, diff_buffers_async},
    {"startPatchBuffers", "start_patch_buffers", 2 + kTaskTail, patch_buffers_async},
    {"stopTasks", "stop_tasks", 0, task_watch::stop_tasks},
}};

napi_value throwing_constructor(napi_env env, napi_callback_info /*info*/) noexcept {
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

// 0: no registration yet; 1: the first one is running; 2: it has finished.
std::atomic<int> g_registration{0};

void register_functions(napi_env env, napi_value exports, const ExportRow* rows, std::size_t count) {
  for (const ExportRow& row : std::span(rows, count)) {
    napi_value function = nullptr;
    napi_status status = napi_create_function(env, row.js_name, NAPI_AUTO_LENGTH, row.callback, nullptr, &function);
    if (status != napi_ok) {
      throw_js_error(env, napi_error(status, std::string("Failed to register function `") + row.internal_name + "`"));
      continue;
    }
    status = napi_set_named_property(env, exports, row.js_name, function);
    if (status != napi_ok) {
      throw_js_error(env, napi_error(status, std::string("Failed to register export `") + row.js_name + "`"));
    }
  }
}

void register_exports(napi_env env, napi_value exports) {
  register_functions(env, exports, kExports.data(), kExports.size());
  for (const char* name : kTaskClasses) {
    napi_value constructor = nullptr;
    napi_status status =
        napi_define_class(env, name, NAPI_AUTO_LENGTH, throwing_constructor, nullptr, 0, nullptr, &constructor);
    if (status == napi_ok) {
      // Keeps the constructor alive as long as the environment; never used.
      napi_ref keep = nullptr;
      napi_create_reference(env, constructor, 1, &keep);
      status = napi_set_named_property(env, exports, name, constructor);
    }
    if (status != napi_ok) {
      throw_js_error(env, napi_error(status, std::string("Failed to register class `") + name + "`"));
    }
  }
  register_functions(env, exports, kBufferExports.data(), kBufferExports.size());
  register_patch_stream(env, exports);
}

}  // namespace

}  // namespace bindelta

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using bindelta::g_registration;
  int expected = 0;
  bool first = g_registration.compare_exchange_strong(expected, 1);
  if (!first) {
    while (g_registration.load(std::memory_order_acquire) != 2) std::this_thread::yield();
  }
  bindelta::guarded_void(env, [&] { bindelta::register_exports(env, exports); });
  if (first) g_registration.store(2, std::memory_order_release);
  return exports;
}

extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }
