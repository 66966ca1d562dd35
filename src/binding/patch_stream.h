// The native half of createPatchStream (lib/patch_stream.js): a patch task
// that reads its patch from a socket whose other end JavaScript writes
// into as the bytes arrive.
//
// `startPatchStream(oldPath, newPath[, options])` takes patch's arguments
// but the patch path (converted and checked the same way: a wrong option
// throws its TypeError and nothing starts) and returns
// `{ fd, done, stop }`: the writing end's descriptor, which the caller now
// owns and closes to end the patch; the promise of the task, settled as
// patch's; and a function that stops the task (undefined when the task
// never started, an aborted signal). A stop, however it comes (the signal,
// `stop`, onProgress throwing, the environment going away), also lets go
// of a task that waits for bytes: its read ends at once.
//
// The function is defined on the exports object as a property that is
// neither enumerable nor writable: the package's entry wraps it.
#pragma once

#include <node_api.h>

namespace bindelta {

napi_value start_patch_stream(napi_env env, napi_callback_info info);

// Defines startPatchStream on `exports`; a failure is left pending.
void register_patch_stream(napi_env env, napi_value exports);

}  // namespace bindelta
