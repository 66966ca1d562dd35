// The native entries that work on bytes in memory, behind lib/'s
// diffBuffersSync, patchBuffersSync, diffBuffers and patchBuffers.
//
// Each takes two ArrayBuffer views (a Buffer, any TypedArray of a known
// element type, a DataView; their bytes as they lie, offset and length
// included), then the plain options of binding/plain_args.h; the task
// entries then take report and done as binding/async_task.h says and give
// back the cancel function. lib/ has checked the views and options; a
// direct call with anything else gets a short TypeError. A synchronous
// call reads the inputs in place: no JavaScript runs until it returns and
// gives a new Buffer. A task copies them first, on the calling thread, and
// owns the copies: whatever JavaScript does to the views meanwhile (writes,
// a transfer that detaches and frees the memory) cannot reach the task's
// bytes.
#pragma once

#include <node_api.h>

namespace bindelta {

napi_value diff_buffers_sync(napi_env env, napi_callback_info info);
napi_value patch_buffers_sync(napi_env env, napi_callback_info info);
napi_value diff_buffers_async(napi_env env, napi_callback_info info);
napi_value patch_buffers_async(napi_env env, napi_callback_info info);

}  // namespace bindelta
