#include "binding/patch_stream.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "binding/async_task.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/task_options.h"
#include "ops/patch_channel.h"

namespace bindelta {

napi_value start_patch_stream(napi_env env, napi_callback_info info) {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    std::size_t argc = 3;
    std::array<napi_value, 3> argv{};
    napi_status status = napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr);
    if (status != napi_ok) return napi_error(status, "Failed to initialize napi function call.");
    BD_ASSIGN(std::string old_path, read_string(env, argv[0]));
    BD_ASSIGN(std::string new_path, read_string(env, argv[1]));
    BD_ASSIGN(TaskOptions options, read_task_options(env, TaskKind::Patch, argc >= 3 ? argv[2] : nullptr));

    BD_ASSIGN(PatchChannel channel, open_patch_channel());
    Task task{TaskKind::Patch, std::move(old_path), std::move(new_path), {}};
    task.patch_descriptor = std::move(channel.reader);
    task.on_stop = [waker = std::make_shared<FileHandle>(std::move(channel.waker))] { wake_reader(*waker); };
    napi_value stop = nullptr;
    BD_ASSIGN(napi_value done, start_task(env, std::move(task), options, &stop));

    napi_value result = nullptr;
    napi_value fd = nullptr;
    if (stop == nullptr) status = napi_get_undefined(env, &stop);
    if (status == napi_ok) status = napi_create_object(env, &result);
    if (status == napi_ok) status = napi_create_int32(env, channel.writer.get(), &fd);
    if (status == napi_ok) status = napi_set_named_property(env, result, "fd", fd);
    if (status == napi_ok) status = napi_set_named_property(env, result, "done", done);
    if (status == napi_ok) status = napi_set_named_property(env, result, "stop", stop);
    if (status != napi_ok) return napi_error(status, "Failed to make the patch stream");
    // From here on the descriptor is the caller's.
    (void)channel.writer.release();
    return result;
  });
}

void register_patch_stream(napi_env env, napi_value exports) {
  const napi_property_descriptor property{"startPatchStream", nullptr, start_patch_stream, nullptr, nullptr,
                                          nullptr,            napi_default, nullptr};
  const napi_status status = napi_define_properties(env, exports, 1, &property);
  if (status != napi_ok) {
    throw_js_error(env, napi_error(status, "Failed to register function `start_patch_stream`"));
  }
}

}  // namespace bindelta
