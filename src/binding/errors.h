// From `AddonError` records to JavaScript exceptions, and back.
//
// Every native callback that fails hands its record to `throw_js_error` once
// and returns no value. An exception that is already pending in JavaScript
// always wins over the module's own error. All of this runs on the JavaScript
// thread of `env`; records without a thrown value are plain data and may be
// made on any thread.
#pragma once

#include <node_api.h>

#include <string>
#include <utility>

#include "binding/addon_error.h"

namespace bindelta {

// The record for a failed Node-API call: the call's status and `reason`.
AddonError napi_error(napi_status status, std::string reason);

// Consumes `error`; returns the JavaScript value that stands for it (a new
// Error, or the thrown Error object the record was made from).
napi_value create_js_error(napi_env env, AddonError error);

// Consumes `error` and leaves an exception pending: nothing new when the
// status is PendingException, the already pending exception when there is
// one, otherwise the error made by `create_js_error`.
void throw_js_error(napi_env env, AddonError error);

// A record for a JavaScript value thrown during a host call: its string form
// as reason, GenericFailure, the value kept by a reference, and the record of
// its "cause" property when it has one.
AddonError error_from_thrown_value(napi_env env, napi_value value);

// A native callback's body, run so that no C++ exception reaches the host:
// `work` returns an OpResult<napi_value>; its failure, or what it threw
// (see `error_from_exception`), is left pending as a JavaScript exception
// and the callback returns no value.
template <class Work>
napi_value guarded_callback(napi_env env, Work&& work) noexcept {
  OpResult<napi_value> result = guarded<napi_value>(std::forward<Work>(work));
  if (!result) {
    throw_js_error(env, std::move(result).error());
    return nullptr;
  }
  return *result;
}

// The same for a callback with no value to return (a thread-safe
// function's call): what `work` throws is left pending in JavaScript.
template <class Work>
void guarded_void(napi_env env, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    throw_js_error(env, error_from_exception());
  }
}

}  // namespace bindelta
