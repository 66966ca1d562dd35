/*
 * Checks the values a native entry received by position and turns them into option structs, byte
 * spans and function handles. read_task_tail drives the work: read_plain_options goes through the
 * numbers and booleans in order, then read_function takes the two callbacks. A value of the wrong
 * type or range ends in invalid_native_argument, which leaves a TypeError pending and gives back
 * the record that callers pass up, so reading stops at the first bad value.
 */
#include "binding/plain_args.h"

#include <array>
#include <cmath>

namespace bindelta {

namespace {

// Largest integer a double holds exactly: bigger sizes are not meant.
constexpr double kMaxSafeInteger = 9007199254740991.0;

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) return napi_undefined;
  return type;
}

// An integer from `low` to `high`.
OpResult<double> read_integer(napi_env env, napi_value value, double low, double high) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // along with the infinities; the floor test then refuses fractions such as 1.5.
  double number = 0;
  if (type_of(env, value) != napi_number || napi_get_value_double(env, value, &number) != napi_ok ||
      !(number >= low && number <= high) || std::floor(number) != number) {
    return invalid_native_argument(env);
  }
  return number;
}

OpResult<bool> read_bool(napi_env env, napi_value value) {
  bool result = false;
  if (type_of(env, value) != napi_boolean || napi_get_value_bool(env, value, &result) != napi_ok) {
    return invalid_native_argument(env);
  }
  return result;
}

// -1 for "not given", else a size.
OpResult<std::optional<std::uint64_t>> read_size(napi_env env, napi_value value) {
  BD_ASSIGN(double number, read_integer(env, value, -1, kMaxSafeInteger));
  // Whole numbers from -1 up get here, so a negative one can only be -1; 0 is a real size of zero
  // bytes, not "not given".
  if (number < 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
}

}  // namespace

AddonError invalid_native_argument(napi_env env) {
  napi_throw_type_error(env, "ERR_INVALID_ARG_TYPE", "bindelta: invalid native argument");
  return AddonError(Status::PendingException, "");
}

OpResult<PlainOptions> read_plain_options(napi_env env, const napi_value* values) {
  PlainOptions options;
  BD_ASSIGN(double level, read_integer(env, values[0], kMinDiffLevel, kMaxDiffLevel));
  BD_ASSIGN(options.diff.checksum, read_bool(env, values[1]));
  BD_ASSIGN(double format, read_integer(env, values[2], kFormat1, kFormat2));
  BD_ASSIGN(options.diff.header, read_bool(env, values[3]));
  BD_ASSIGN(options.diff.memory_limit, read_size(env, values[4]));
  options.patch.memory_limit = options.diff.memory_limit;
  BD_ASSIGN(std::optional<std::uint64_t> max_size, read_size(env, values[5]));
  // Assigned only when given, so the default of PatchOptions stands otherwise; the memory limit is
  // copied as an optional, empty or not.
  if (max_size) options.patch.max_output_size = *max_size;
  BD_ASSIGN(double mode, read_integer(env, values[6], kUsualOutputMode, 07777));
  options.diff.level = static_cast<int>(level);
  options.diff.format = static_cast<int>(format);
  // Both structs get the mode because this function isn't told which operation will run; the "not
  // given" value passes through unchanged.
  options.diff.mode = options.patch.mode = static_cast<int>(mode);
  return options;
}

OpResult<ByteSpan> read_view(napi_env env, napi_value value) {
  bool is_typed = false;
  bool is_view = false;
  if (value == nullptr || napi_is_typedarray(env, value, &is_typed) != napi_ok) return invalid_native_argument(env);
  if (!is_typed && napi_is_dataview(env, value, &is_view) != napi_ok) return invalid_native_argument(env);
  void* data = nullptr;
  std::size_t length = 0;
  // The element sizes of the typed arrays, by napi_typedarray_type; the
  // length is the element count times the size (never a property that
  // JavaScript could redefine). A typed array of an element type newer than
  // this code is refused rather than read at a guessed size.
  static constexpr std::array<std::size_t, 11> kSizes{1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8};
  if (is_typed) {
    napi_typedarray_type type = napi_uint8_array;
    std::size_t count = 0;
    // The type must be checked before it indexes kSizes: a value past the table's end would read
    // outside it.
    if (napi_get_typedarray_info(env, value, &type, &count, &data, nullptr, nullptr) != napi_ok ||
        static_cast<std::size_t>(type) >= kSizes.size()) {
      return invalid_native_argument(env);
    }
    // A Uint16Array of 3 elements has type 4, so kSizes[4] is 2 and the length 6 bytes.
    length = count * kSizes[type];
  } else if (!is_view || napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr) != napi_ok) {
    return invalid_native_argument(env);
  }
  // An empty view gets a default span, so whatever pointer came with it is dropped.
  if (length == 0) return ByteSpan{};
  return ByteSpan(static_cast<const std::uint8_t*>(data), length);
}

OpResult<napi_value> read_function(napi_env env, napi_value value, bool optional) {
  const napi_valuetype type = type_of(env, value);
  // JavaScript null is not undefined, so it is refused even when the function is optional.
  if (optional && type == napi_undefined) return static_cast<napi_value>(nullptr);
  if (type != napi_function) return invalid_native_argument(env);
  return value;
}

OpResult<TaskTail> read_task_tail(napi_env env, const napi_value* values) {
  TaskTail tail;
  BD_ASSIGN(tail.options, read_plain_options(env, values));
  BD_ASSIGN(tail.report, read_function(env, values[kPlainOptionCount], true));
  BD_ASSIGN(tail.done, read_function(env, values[kPlainOptionCount + 1], false));
  return tail;
}

}  // namespace bindelta
