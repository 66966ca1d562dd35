#include "binding/buffer_calls.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "binding/async_task.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/task_options.h"
#include "ops/buffers.h"

namespace bindelta {

namespace {

// The largest Buffer Node allows when the runtime does not tell.
constexpr double kFallbackMaxLength = 4294967296.0;

// The bytes of an ArrayBuffer view; a TypeError for anything else.
OpResult<ByteSpan> read_view(napi_env env, napi_value value, const char* name) {
  bool is_typed = false;
  bool is_view = false;
  napi_is_typedarray(env, value, &is_typed);
  if (!is_typed) napi_is_dataview(env, value, &is_view);
  void* data = nullptr;
  std::size_t length = 0;
  napi_status status = napi_ok;
  // The element sizes of the typed arrays, by napi_typedarray_type; the
  // length is the element count times the size (never a property that
  // JavaScript could redefine).
  static constexpr std::array<std::size_t, 11> kSizes{1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8};
  napi_typedarray_type type = napi_uint8_array;
  std::size_t count = 0;
  if (is_typed) status = napi_get_typedarray_info(env, value, &type, &count, &data, nullptr, nullptr);
  if (is_typed && status == napi_ok && static_cast<std::size_t>(type) < kSizes.size()) {
    length = count * kSizes[type];
  } else if (is_view) {
    status = napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr);
  } else if (!is_typed || status == napi_ok) {
    // A typed array of an element type newer than this code is refused
    // rather than read at a guessed size.
    return throw_type_error(env, "ERR_INVALID_ARG_TYPE",
                            std::string("The \"") + name + "\" argument must be an instance of Buffer, TypedArray, or DataView",
                            value);
  }
  if (status != napi_ok) return napi_error(status, "Failed to read the bytes of an ArrayBuffer view");
  if (length == 0) return ByteSpan{};
  return ByteSpan(static_cast<const std::uint8_t*>(data), length);
}

// buffer.constants.MAX_LENGTH of this runtime.
double buffer_max_length(napi_env env) {
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value get_module = nullptr;
  napi_value name = nullptr;
  napi_value module = nullptr;
  napi_value constants = nullptr;
  napi_value max_length = nullptr;
  napi_valuetype type = napi_undefined;
  double value = kFallbackMaxLength;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "getBuiltinModule", &get_module) != napi_ok ||
      napi_typeof(env, get_module, &type) != napi_ok || type != napi_function ||
      napi_create_string_utf8(env, "buffer", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_call_function(env, process, get_module, 1, &name, &module) != napi_ok ||
      napi_get_named_property(env, module, "constants", &constants) != napi_ok ||
      napi_get_named_property(env, constants, "MAX_LENGTH", &max_length) != napi_ok ||
      napi_get_value_double(env, max_length, &value) != napi_ok) {
    bool exception = false;
    if (napi_is_exception_pending(env, &exception) == napi_ok && exception) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return kFallbackMaxLength;
  }
  return value;
}

struct Call {
  ByteSpan first;
  ByteSpan second;
  TaskOptions options;
};

// The two views, then the options; the first failure wins. A patch's
// output is capped at the largest Buffer unless a smaller cap is asked for.
OpResult<Call> read_call(napi_env env, napi_callback_info info, TaskKind kind, const char* second_name) {
  std::size_t argc = 3;
  std::array<napi_value, 3> argv{};
  napi_status status = napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr);
  if (status != napi_ok) return napi_error(status, "Failed to initialize napi function call.");
  for (std::size_t i = argc; i < argv.size(); ++i) napi_get_undefined(env, &argv[i]);
  Call call;
  BD_ASSIGN(call.first, read_view(env, argv[0], "oldBuf"));
  BD_ASSIGN(call.second, read_view(env, argv[1], second_name));
  BD_ASSIGN(call.options, read_task_options(env, kind, argc >= 3 ? argv[2] : nullptr));
  // No path is resolved.
  call.options.diff.base = call.options.patch.base = PathBase();
  if (kind == TaskKind::Patch) {
    const double max_length = buffer_max_length(env);
    if (max_length >= 0 && max_length < static_cast<double>(call.options.patch.max_output_size)) {
      call.options.patch.max_output_size = static_cast<std::uint64_t>(max_length);
    }
  }
  return call;
}

OpResult<ByteBuffer> copy_of(ByteSpan bytes) {
  ByteBuffer copy;
  if (bytes.empty()) return copy;
  BD_TRY(copy.reserve(bytes.size()));
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  copy.commit(bytes.size());
  return copy;
}

template <TaskKind Kind>
napi_value run_sync(napi_env env, napi_callback_info info) {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(Call call, read_call(env, info, Kind, Kind == TaskKind::Diff ? "newBuf" : "patch"));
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
    BD_ASSIGN(Call call, read_call(env, info, Kind, Kind == TaskKind::Diff ? "newBuf" : "patch"));
    Task task{Kind, {}, {}, {}};
    task.in_memory = true;
    BD_ASSIGN(task.first, copy_of(call.first));
    BD_ASSIGN(task.second, copy_of(call.second));
    return start_task(env, std::move(task), call.options);
  });
}

}  // namespace

napi_value diff_buffers_sync(napi_env env, napi_callback_info info) { return run_sync<TaskKind::Diff>(env, info); }
napi_value patch_buffers_sync(napi_env env, napi_callback_info info) { return run_sync<TaskKind::Patch>(env, info); }
napi_value diff_buffers_async(napi_env env, napi_callback_info info) { return run_async<TaskKind::Diff>(env, info); }
napi_value patch_buffers_async(napi_env env, napi_callback_info info) { return run_async<TaskKind::Patch>(env, info); }

}  // namespace bindelta
