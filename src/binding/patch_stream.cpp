#include "binding/patch_stream.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "binding/async_task.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/plain_args.h"
#include "ops/patch_channel.h"

namespace bindelta {

napi_value start_patch_stream(napi_env env, napi_callback_info info) {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    BD_ASSIGN(const auto argv, (fetch_values<2 + kTaskTail>(env, info)));
    BD_ASSIGN(Args<2> paths, read_texts<2>(env, argv.data()));
    BD_ASSIGN(TaskTail tail, read_task_tail(env, argv.data() + 2));
    // Relative paths are resolved where the call was made, as patch's are.
    tail.options.patch.base = PathBase::pinned();

    BD_ASSIGN(PatchChannel channel, open_patch_channel());
    napi_value result = nullptr;
    napi_value fd = nullptr;
    napi_status status = napi_create_object(env, &result);
    if (status == napi_ok) status = napi_create_int32(env, channel.writer.get(), &fd);
    if (status == napi_ok) status = napi_set_named_property(env, result, "fd", fd);
    if (status != napi_ok) return napi_error(status, "Failed to make the patch stream");

    Task task{TaskKind::Patch, std::move(paths[0]), std::move(paths[1]), {}};
    task.patch_descriptor = std::move(channel.reader);
    task.on_stop = [waker = std::make_shared<FileHandle>(std::move(channel.waker))] { wake_reader(*waker); };
    BD_ASSIGN(napi_value cancel, start_task(env, std::move(task), tail.options, tail.report, tail.done));
    // Should this fail, the writing end closes here and the task reads the
    // end of its patch: it does not wait.
    status = napi_set_named_property(env, result, "cancel", cancel);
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
