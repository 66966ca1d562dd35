/*
 * Reads the caller's own options object into a TaskOptions, one property at a time. Each option
 * goes through property, which may run a getter of the caller, then a type check and, for numbers,
 * a range check; an undefined option keeps its default. The first failure leaves a JavaScript
 * exception pending and returns a record of it, so the options after it are not read. The task's
 * kind decides which options are looked at beyond signal, onProgress and memoryLimit.
 */
#include "binding/task_options.h"

#include <cmath>
#include <optional>
#include <string>

#include "binding/errors.h"

namespace bindelta {

namespace {

// Largest integer a double holds exactly: bigger sizes are not meant.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// Says that an exception is already waiting in the environment; the empty message is enough
// because the caller of the JavaScript function sees that exception instead.
AddonError pending() { return AddonError(Status::PendingException, ""); }

OpResult<napi_value> check(napi_env env, napi_status status, napi_value value) {
  if (status != napi_ok) return napi_error(status, "Failed to read the options object");
  (void)env;
  return value;
}

// What the message says a value was: Node's own wording.
std::string describe(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // The status is not checked: should the call fail, the type stays undefined and the text says
  // so, as this only words an error message.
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
      // Coercing a number runs no user code, and it gives JavaScript's own spelling, such as NaN
      // or 1.5, rather than that of a C++ formatter.
      if (napi_coerce_to_string(env, value, &text) == napi_ok &&
          napi_get_value_string_utf8(env, text, buffer, sizeof buffer, &length) == napi_ok) {
        return "type number (" + std::string(buffer, length) + ")";
      }
      return "type number";
    }
    case napi_string: {
      char buffer[32] = {};
      std::size_t length = 0;
      // Copies at most 31 bytes, since the buffer's last one is for the terminator.
      napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length);
      std::string shown(buffer, length);
      std::size_t full = 0;
      // With no buffer the call gives the full length in UTF-8 bytes. A string of 40 ASCII letters
      // has length 31 and full 40, so it is shown cut with "..."; one of exactly 31 is shown
      // whole.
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
  // The text is built before the throw, because describe makes Node-API calls of its own and some
  // of those fail while an exception is pending.
  const std::string text = message + ". Received " + describe(env, received);
  napi_throw_type_error(env, code, text.c_str());
  return pending();
}

// The property `name` of `object`, or undefined.
OpResult<napi_value> property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, object, name, &value);
  // A getter or proxy trap threw: its exception is passed on as it is, not replaced by a message
  // of this module.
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
  // Primitives and null are turned away before the global object is touched.
  if (type_of(env, value) != napi_object) return false;
  napi_value global = nullptr;
  napi_value constructor = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_get_named_property(env, global, "AbortSignal", &constructor);
  if (status == napi_pending_exception) return pending();
  if (status != napi_ok) return napi_error(status, "Failed to find AbortSignal");
  // Without a global AbortSignal constructor nothing can be an instance of one, so the caller gets
  // the ordinary TypeError about the option.
  if (type_of(env, constructor) != napi_function) return false;
  bool result = false;
  status = napi_instanceof(env, value, constructor, &result);
  // instanceof can run JavaScript, through Symbol.hasInstance or a proxy, so it may throw as a
  // property read may.
  if (status == napi_pending_exception) return pending();
  if (status != napi_ok) return napi_error(status, "Failed to check for an AbortSignal");
  return result;
}

// The "mode" option: permission bits, 0 to 0o7777.
// The integer option `name` of `value`: nullopt when it is undefined; a
// TypeError saying `what` when it is no number (ERR_INVALID_ARG_TYPE) or
// not an integer from `low` to `high` (ERR_INVALID_ARG_VALUE).
OpResult<std::optional<double>> read_integer(napi_env env, napi_value value, const char* name,
                                             const std::string& what, double low, double high) {
  BD_ASSIGN(napi_value option, property(env, value, name));
  // Only undefined counts as absent; null goes on to the type check and is refused there.
  if (is_undefined(env, option)) return std::optional<double>();
  if (type_of(env, option) != napi_number) return type_error(env, "ERR_INVALID_ARG_TYPE", what, option);
  double number = 0;
  napi_get_value_double(env, option, &number);
  // NaN has type number and so reaches this test, where both comparisons are false and the
  // negation refuses it. With limits 0 and 4095, 420 passes while 420.5 and 4096 are refused.
  if (!(number >= low && number <= high) || std::floor(number) != number) {
    return type_error(env, "ERR_INVALID_ARG_VALUE", what, option);
  }
  return std::optional<double>(number);
}

// The boolean option `name` of `value` into `out`, left as it is when the
// option is undefined; a TypeError when it is no boolean.
OpResult<> read_boolean(napi_env env, napi_value value, const char* name, bool& out) {
  BD_ASSIGN(napi_value option, property(env, value, name));
  if (is_undefined(env, option)) return OpResult<>();
  if (type_of(env, option) != napi_boolean) {
    return type_error(env, "ERR_INVALID_ARG_TYPE",
                      std::string("The \"options.") + name + "\" property must be of type boolean", option);
  }
  napi_get_value_bool(env, option, &out);
  return OpResult<>();
}

OpResult<int> read_mode(napi_env env, napi_value value) {
  BD_ASSIGN(std::optional<double> mode,
            read_integer(env, value, "mode", "The \"options.mode\" property must be an integer from 0 to 0o7777", 0,
                         07777));
  // Tests whether the option was given, not its value: an explicit mode of 0 is kept as 0 and does
  // not turn into kUsualOutputMode.
  return mode ? static_cast<int>(*mode) : kUsualOutputMode;
}

}  // namespace

// The properties are read in a fixed order, each once, and the value checked is the value used, so
// a getter that answers differently the next time cannot slip past a check.
OpResult<TaskOptions> read_task_options(napi_env env, TaskKind kind, napi_value value) {
  TaskOptions options;
  // Relative paths are resolved where the call was made, whatever changes
  // the current directory before the task runs.
  options.diff.base = options.patch.base = PathBase::pinned();
  // Returns after the bases are pinned, so a call without options resolves its paths in the same
  // way. A function is not napi_object either and gives the defaults.
  if (value == nullptr || type_of(env, value) != napi_object) return options;

  BD_ASSIGN(napi_value signal, property(env, value, "signal"));
  if (!is_undefined(env, signal)) {
    BD_ASSIGN(bool is_signal, is_abort_signal(env, signal));
    if (!is_signal) {
      return type_error(env, "ERR_INVALID_ARG_TYPE", "The \"options.signal\" property must be an instance of AbortSignal",
                        signal);
    }
    // Stored as a plain handle, which is good only while the current handle scope is open; keeping
    // it longer takes a reference. The same holds for on_progress below.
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

  BD_ASSIGN(std::optional<double> memory_limit,
            read_integer(env, value, "memoryLimit",
                         "The \"options.memoryLimit\" property must be a non-negative integer number of bytes", 0,
                         kMaxSafeInteger));
  // A limit of 0 counts as given and is stored. The cast is exact, as the range check keeps the
  // number between 0 and kMaxSafeInteger.
  if (memory_limit) {
    options.diff.memory_limit = options.patch.memory_limit = static_cast<std::uint64_t>(*memory_limit);
  }

  // Options of the other kind are not read at all, so a bad level passed to a patch call raises no
  // error.
  if (kind == TaskKind::Diff) {
    BD_ASSIGN(std::optional<double> level,
              read_integer(env, value, "level",
                           "The \"options.level\" property must be an integer from " + std::to_string(kMinDiffLevel) +
                               " to " + std::to_string(kMaxDiffLevel),
                           kMinDiffLevel, kMaxDiffLevel));
    // The optional itself is still needed further down, where the format's default level depends
    // on whether the caller gave one.
    if (level) options.diff.level = static_cast<int>(*level);
    BD_TRY(read_boolean(env, value, "checksum", options.diff.checksum));
    BD_TRY(read_boolean(env, value, "header", options.diff.header));
    BD_ASSIGN(napi_value format, property(env, value, "format"));
    if (!is_undefined(env, format)) {
      const char* what = "The \"options.format\" property must be 1 or 2";
      if (type_of(env, format) != napi_number) return type_error(env, "ERR_INVALID_ARG_TYPE", what, format);
      double number = 0;
      napi_get_value_double(env, format, &number);
      // Comparing with the two known values also refuses NaN and fractions such as 1.5, so no
      // separate integer test is needed before the cast.
      if (number != kFormat1 && number != kFormat2) return type_error(env, "ERR_INVALID_ARG_VALUE", what, format);
      // Must come after level is read: format 2 alone replaces the default level by kFormat2Level,
      // while format 2 with a level keeps the caller's.
      options.diff.format = static_cast<int>(number);
      // The second format's streams are small: its default is zstd's
      // strongest level.
      if (options.diff.format == kFormat2 && !level) options.diff.level = kFormat2Level;
    }
    BD_ASSIGN(options.diff.mode, read_mode(env, value));
  } else {
    BD_ASSIGN(std::optional<double> max_size,
              read_integer(env, value, "maxOutputSize",
                           "The \"options.maxOutputSize\" property must be a non-negative integer number of bytes", 0,
                           kMaxSafeInteger));
    if (max_size) options.patch.max_output_size = static_cast<std::uint64_t>(*max_size);
    // The mode is read for a patch but not for a verification, which keeps the default of
    // PatchOptions.
    if (kind == TaskKind::Patch) {
      BD_ASSIGN(options.patch.mode, read_mode(env, value));
    }
  }
  return options;
}

// Lets other code of the binding throw in the same wording as the option checks. The message
// should have no closing full stop, as one is added before "Received".
AddonError throw_type_error(napi_env env, const char* code, const std::string& message, napi_value received) {
  return type_error(env, code, message, received);
}

}  // namespace bindelta
