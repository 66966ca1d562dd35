// Conversions between JavaScript values and the texts and numbers the
// operations take and give.
//
// `read_string` turns a JavaScript string argument into an owned UTF-8 text;
// for anything else it fails with the host's status and a message that
// describes the value (type and, where it has one, its string or JSON form).
// The result builders make the values the exports return; each failure carries
// the failing call's status. JavaScript thread only.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/addon_error.h"
#include "binding/errors.h"
#include "common/byte_buffer.h"

namespace bindelta {

OpResult<std::string> read_string(napi_env env, napi_value value);

template <std::size_t N>
using Args = std::array<std::string, N>;

// The first N of `values` converted to texts in order; the first failure
// wins.
template <std::size_t N>
OpResult<Args<N>> read_texts(napi_env env, const napi_value* values) {
  Args<N> texts;
  for (std::size_t i = 0; i < N; ++i) {
    BD_ASSIGN(texts[i], read_string(env, values[i]));
  }
  return texts;
}

// The first N arguments of a call: missing ones read as undefined, extra
// ones are ignored.
template <std::size_t N>
OpResult<std::array<napi_value, N>> fetch_values(napi_env env, napi_callback_info info) {
  std::size_t argc = N;
  std::array<napi_value, N> argv{};
  const napi_status status = napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr);
  if (status != napi_ok) return napi_error(status, "Failed to initialize napi function call.");
  return argv;
}

OpResult<napi_value> make_undefined(napi_env env);
OpResult<napi_value> make_boolean(napi_env env, bool value);
OpResult<napi_value> make_number(napi_env env, double value);
// A plain object whose number properties are set in the given order.
OpResult<napi_value> make_number_object(napi_env env,
                                        const std::vector<std::pair<std::string_view, double>>& fields);
// A Buffer over the bytes of `bytes`, which it takes (no copy where the
// runtime allows a Buffer over outside memory).
OpResult<napi_value> make_buffer(napi_env env, ByteBuffer bytes);
// { size, compressed } of a patch file.
OpResult<napi_value> make_patch_info(napi_env env, double size);

}  // namespace bindelta
