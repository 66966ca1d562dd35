#include "binding/task_options.h"

#include <cmath>
#include <string>

#include "binding/errors.h"

namespace bindelta {

namespace {

// Largest integer a double holds exactly: bigger sizes are not meant.
constexpr double kMaxSafeInteger = 9007199254740991.0;

AddonError pending() { return AddonError(Status::PendingException, ""); }

OpResult<napi_value> check(napi_env env, napi_status status, napi_value value) {
  if (status != napi_ok) return napi_error(status, "Failed to read the options object");
  (void)env;
  return value;
}

// What the message says a value was: Node's own wording.
std::string describe(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: {
      bool b = false;
      napi_get_value_bool(env, value, &b);
      return std::string("type boolean (") + (b ? "true" : "false") + ")";
    }
    case napi_number: {
      napi_value text = nullptr;
      char buffer[64] = {};
      std::size_t length = 0;
      if (napi_coerce_to_string(env, value, &text) == napi_ok &&
          napi_get_value_string_utf8(env, text, buffer, sizeof buffer, &length) == napi_ok) {
        return "type number (" + std::string(buffer, length) + ")";
      }
      return "type number";
    }
    case napi_string: {
      char buffer[32] = {};
      std::size_t length = 0;
      napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length);
      std::string shown(buffer, length);
      std::size_t full = 0;
      napi_get_value_string_utf8(env, value, nullptr, 0, &full);
      if (full > length) shown += "...";
      return "type string ('" + shown + "')";
    }
    case napi_symbol: return "type symbol";
    case napi_bigint: return "type bigint";
    case napi_function: return "function";
    case napi_object: return "an instance of Object";
    case napi_external: return "type external";
  }
  return "an unknown value";
}

AddonError type_error(napi_env env, const char* code, const std::string& message, napi_value received) {
  const std::string text = message + ". Received " + describe(env, received);
  napi_throw_type_error(env, code, text.c_str());
  return pending();
}

// The property `name` of `object`, or undefined.
OpResult<napi_value> property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, object, name, &value);
  if (status == napi_pending_exception) return pending();
  return check(env, status, value);
}

bool is_undefined(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_undefined;
}

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type;
}

// Whether `value` is an AbortSignal of this environment.
OpResult<bool> is_abort_signal(napi_env env, napi_value value) {
  if (type_of(env, value) != napi_object) return false;
  napi_value global = nullptr;
  napi_value constructor = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_get_named_property(env, global, "AbortSignal", &constructor);
  if (status == napi_pending_exception) return pending();
  if (status != napi_ok) return napi_error(status, "Failed to find AbortSignal");
  if (type_of(env, constructor) != napi_function) return false;
  bool result = false;
  status = napi_instanceof(env, value, constructor, &result);
  if (status == napi_pending_exception) return pending();
  if (status != napi_ok) return napi_error(status, "Failed to check for an AbortSignal");
  return result;
}

// The "mode" option: permission bits, 0 to 0o7777.
OpResult<int> read_mode(napi_env env, napi_value value) {
  BD_ASSIGN(napi_value mode, property(env, value, "mode"));
  if (is_undefined(env, mode)) return kUsualOutputMode;
  const char* what = "The \"options.mode\" property must be an integer from 0 to 0o7777";
  if (type_of(env, mode) != napi_number) return type_error(env, "ERR_INVALID_ARG_TYPE", what, mode);
  double number = 0;
  napi_get_value_double(env, mode, &number);
  if (!(number >= 0 && number <= 07777) || std::floor(number) != number) {
    return type_error(env, "ERR_INVALID_ARG_VALUE", what, mode);
  }
  return static_cast<int>(number);
}

}  // namespace

OpResult<TaskOptions> read_task_options(napi_env env, TaskKind kind, napi_value value) {
  TaskOptions options;
  // Relative paths are resolved where the call was made, whatever changes
  // the current directory before the task runs.
  options.diff.base = options.patch.base = PathBase::pinned();
  if (value == nullptr || type_of(env, value) != napi_object) return options;

  BD_ASSIGN(napi_value signal, property(env, value, "signal"));
  if (!is_undefined(env, signal)) {
    BD_ASSIGN(bool is_signal, is_abort_signal(env, signal));
    if (!is_signal) {
      return type_error(env, "ERR_INVALID_ARG_TYPE", "The \"options.signal\" property must be an instance of AbortSignal",
                        signal);
    }
    options.signal = signal;
  }

  BD_ASSIGN(napi_value on_progress, property(env, value, "onProgress"));
  if (!is_undefined(env, on_progress)) {
    if (type_of(env, on_progress) != napi_function) {
      return type_error(env, "ERR_INVALID_ARG_TYPE", "The \"options.onProgress\" property must be of type function",
                        on_progress);
    }
    options.on_progress = on_progress;
  }

  BD_ASSIGN(napi_value memory_limit, property(env, value, "memoryLimit"));
  if (!is_undefined(env, memory_limit)) {
    const char* what = "The \"options.memoryLimit\" property must be a non-negative integer number of bytes";
    if (type_of(env, memory_limit) != napi_number) return type_error(env, "ERR_INVALID_ARG_TYPE", what, memory_limit);
    double number = 0;
    napi_get_value_double(env, memory_limit, &number);
    if (!(number >= 0 && number <= kMaxSafeInteger) || std::floor(number) != number) {
      return type_error(env, "ERR_INVALID_ARG_VALUE", what, memory_limit);
    }
    options.diff.memory_limit = options.patch.memory_limit = static_cast<std::uint64_t>(number);
  }

  if (kind == TaskKind::Diff) {
    BD_ASSIGN(napi_value level, property(env, value, "level"));
    if (!is_undefined(env, level)) {
      const std::string what = "The \"options.level\" property must be an integer from " + std::to_string(kMinDiffLevel) +
                               " to " + std::to_string(kMaxDiffLevel);
      if (type_of(env, level) != napi_number) return type_error(env, "ERR_INVALID_ARG_TYPE", what, level);
      double number = 0;
      napi_get_value_double(env, level, &number);
      if (!(number >= kMinDiffLevel && number <= kMaxDiffLevel) || std::floor(number) != number) {
        return type_error(env, "ERR_INVALID_ARG_VALUE", what, level);
      }
      options.diff.level = static_cast<int>(number);
    }
    BD_ASSIGN(napi_value checksum, property(env, value, "checksum"));
    if (!is_undefined(env, checksum)) {
      if (type_of(env, checksum) != napi_boolean) {
        return type_error(env, "ERR_INVALID_ARG_TYPE", "The \"options.checksum\" property must be of type boolean",
                          checksum);
      }
      napi_get_value_bool(env, checksum, &options.diff.checksum);
    }
    BD_ASSIGN(napi_value header, property(env, value, "header"));
    if (!is_undefined(env, header)) {
      if (type_of(env, header) != napi_boolean) {
        return type_error(env, "ERR_INVALID_ARG_TYPE", "The \"options.header\" property must be of type boolean",
                          header);
      }
      napi_get_value_bool(env, header, &options.diff.header);
    }
    BD_ASSIGN(napi_value format, property(env, value, "format"));
    if (!is_undefined(env, format)) {
      const char* what = "The \"options.format\" property must be 1 or 2";
      if (type_of(env, format) != napi_number) return type_error(env, "ERR_INVALID_ARG_TYPE", what, format);
      double number = 0;
      napi_get_value_double(env, format, &number);
      if (number != kFormat1 && number != kFormat2) return type_error(env, "ERR_INVALID_ARG_VALUE", what, format);
      options.diff.format = static_cast<int>(number);
      // The second format's streams are small: its default is zstd's
      // strongest level.
      if (options.diff.format == kFormat2 && is_undefined(env, level)) options.diff.level = kFormat2Level;
    }
    BD_ASSIGN(options.diff.mode, read_mode(env, value));
  } else {
    BD_ASSIGN(napi_value max_size, property(env, value, "maxOutputSize"));
    if (!is_undefined(env, max_size)) {
      const char* what = "The \"options.maxOutputSize\" property must be a non-negative integer number of bytes";
      if (type_of(env, max_size) != napi_number) return type_error(env, "ERR_INVALID_ARG_TYPE", what, max_size);
      double number = 0;
      napi_get_value_double(env, max_size, &number);
      if (!(number >= 0 && number <= kMaxSafeInteger) || std::floor(number) != number) {
        return type_error(env, "ERR_INVALID_ARG_VALUE", what, max_size);
      }
      options.patch.max_output_size = static_cast<std::uint64_t>(number);
    }
    if (kind == TaskKind::Patch) {
      BD_ASSIGN(options.patch.mode, read_mode(env, value));
    }
  }
  return options;
}

AddonError throw_type_error(napi_env env, const char* code, const std::string& message, napi_value received) {
  return type_error(env, code, message, received);
}

}  // namespace bindelta
