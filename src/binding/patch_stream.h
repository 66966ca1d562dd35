// The native half of createPatchStream (lib/patch_stream.js): a patch task
// that reads its patch from a socket whose other end JavaScript writes
// into as the bytes arrive.
//
// `startPatchStream(oldPath, newPath, ...plain options, report, done)`
// takes startPatch's arguments but the patch path (the two paths converted
// first, then the task tail of binding/plain_args.h, refused as startPatch
// refuses it) and returns `{ fd, cancel }`: the writing end's descriptor,
// which the caller now owns and closes to end the patch, and the task's
// cancel function (binding/task_watch.h); the task settles through `done`
// as startPatch's does. A stop, however it comes (cancel, the environment
// going away), also lets go of a task that waits for bytes: its read ends
// at once.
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
