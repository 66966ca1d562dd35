// The exports that work on bytes in memory: diffBuffersSync,
// patchBuffersSync, diffBuffers and patchBuffers.
//
// Each takes two ArrayBuffer views (a Buffer, any TypedArray, a DataView;
// their bytes as they lie, offset and length included), then an options
// object as the file functions' promise forms read it, and gives a new
// Buffer. A synchronous call reads the inputs in place: no JavaScript runs
// until it returns. A promise-returning call copies them first, on the
// calling thread, and its task owns the copies: whatever JavaScript does to
// the views meanwhile (writes, a transfer that detaches and frees the
// memory) cannot reach the task's bytes.
#pragma once

#include <node_api.h>

namespace bindelta {

napi_value diff_buffers_sync(napi_env env, napi_callback_info info);
napi_value patch_buffers_sync(napi_env env, napi_callback_info info);
napi_value diff_buffers_async(napi_env env, napi_callback_info info);
napi_value patch_buffers_async(napi_env env, napi_callback_info info);

}  // namespace bindelta
