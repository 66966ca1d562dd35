#include "binding/convert.h"

#include "binding/errors.h"

#include <cstdint>

namespace bindelta {

namespace {

constexpr std::string_view kValueLeadIn = "Failed to convert JavaScript value `";
constexpr std::string_view kCopyLeadIn = "Failed to convert napi `";
constexpr std::string_view kExpected = "` into a UTF-8 string";

// The most bytes of a value's text that a conversion message shows; a
// longer text is cut there (at a character's start) and ends in kCut.
constexpr std::size_t kShownBytes = 200;
constexpr std::string_view kCut = "...";

// At most kShownBytes of the JavaScript string `value`, then kCut when
// there was more; the whole string is never copied.
OpResult<std::string> read_shown(napi_env env, napi_value value) {
  char buffer[kShownBytes + 8];
  std::size_t written = 0;
  napi_status status = napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &written);
  if (status != napi_ok) return napi_error(status, "");
  if (written <= kShownBytes) return std::string(buffer, written);
  std::size_t end = kShownBytes;
  while (end > 0 && (static_cast<unsigned char>(buffer[end]) & 0xC0) == 0x80) --end;
  return std::string(buffer, end) + std::string(kCut);
}

// A stand-in for `value` that serialises to the same first kShownBytes at
// least, without its bulk: a typed array's first elements, an array's first
// elements, a string's first characters; `value` itself when it is short
// or of another kind. `after_to_json`: JSON.stringify has already called
// the value's toJSON (a replacer's view), so a Buffer is an ordinary typed
// array here; before (the value as passed), a Buffer is replaced only while
// its toJSON is Buffer's own.
OpResult<napi_value> shortened(napi_env env, napi_value value, bool after_to_json) {
  constexpr std::size_t kKeep = kShownBytes + 1;
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return napi_error(status, "");
  if (type == napi_string) {
    std::size_t length = 0;
    char buffer[kKeep * 4 + 1];
    status = napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length);
    if (status != napi_ok) return napi_error(status, "");
    if (length < kKeep * 4) return value;
    napi_value prefix = nullptr;
    status = napi_create_string_utf8(env, buffer, length, &prefix);
    if (status != napi_ok) return napi_error(status, "");
    return prefix;
  }
  if (type != napi_object) return value;

  bool is_typed = false;
  if ((status = napi_is_typedarray(env, value, &is_typed)) != napi_ok) return napi_error(status, "");
  if (is_typed) {
    napi_typedarray_type kind = napi_uint8_array;
    std::size_t length = 0;
    napi_value array_buffer = nullptr;
    std::size_t offset = 0;
    status = napi_get_typedarray_info(env, value, &kind, &length, nullptr, &array_buffer, &offset);
    if (status != napi_ok) return napi_error(status, "");
    if (length <= kKeep) return value;
    napi_value replacement = nullptr;
    if (!after_to_json) {
      // JSON.stringify will call the value's toJSON first: a Buffer's own
      // gives its bytes as an array, which a Buffer of the first bytes
      // begins the same way; any other toJSON is left to run.
      napi_value own = nullptr;
      napi_value usual = nullptr;
      napi_value empty = nullptr;
      napi_valuetype own_type = napi_undefined;
      bool same = false;
      void* unused = nullptr;
      if ((status = napi_get_named_property(env, value, "toJSON", &own)) != napi_ok ||
          (status = napi_typeof(env, own, &own_type)) != napi_ok ||
          (status = napi_create_buffer(env, 0, &unused, &empty)) != napi_ok ||
          (status = napi_get_named_property(env, empty, "toJSON", &usual)) != napi_ok ||
          (status = napi_strict_equals(env, own, usual, &same)) != napi_ok) {
        return napi_error(status, "");
      }
      if (same && kind == napi_uint8_array) {
        void* data = nullptr;
        std::size_t bytes = 0;
        if ((status = napi_get_buffer_info(env, value, &data, &bytes)) != napi_ok ||
            (status = napi_create_buffer_copy(env, kKeep, data, nullptr, &replacement)) != napi_ok) {
          return napi_error(status, "");
        }
        return replacement;
      }
      if (own_type != napi_undefined) return value;
    }
    // Serialised as an object of its elements: a view of the first ones.
    status = napi_create_typedarray(env, kind, kKeep, array_buffer, offset, &replacement);
    if (status != napi_ok) return napi_error(status, "");
    return replacement;
  }

  bool is_array = false;
  if ((status = napi_is_array(env, value, &is_array)) != napi_ok) return napi_error(status, "");
  if (!is_array) return value;
  std::uint32_t length = 0;
  if ((status = napi_get_array_length(env, value, &length)) != napi_ok) return napi_error(status, "");
  if (length <= kKeep) return value;
  napi_value replacement = nullptr;
  if ((status = napi_create_array_with_length(env, kKeep, &replacement)) != napi_ok) return napi_error(status, "");
  for (std::uint32_t i = 0; i < kKeep; ++i) {
    napi_value element = nullptr;
    if ((status = napi_get_element(env, value, i, &element)) != napi_ok ||
        (status = napi_set_element(env, replacement, i, element)) != napi_ok) {
      return napi_error(status, "");
    }
  }
  return replacement;
}

// The replacer handed to JSON.stringify: every value it sees is shortened,
// and once the text made so far is surely past what a message shows, the
// rest is left out (a property is dropped, an array element becomes null).
struct Budget {
  std::size_t used = 0;
};

napi_value replace_shortened(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  napi_value holder = nullptr;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &argc, argv, &holder, &data) != napi_ok || argc < 2) return nullptr;
  auto& budget = *static_cast<Budget*>(data);
  // `used` never counts more than the text made so far (escapes and
  // numbers only add), so what is left out lies past the cut.
  if (budget.used > kShownBytes + 2) {
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    return undefined;
  }
  bool in_array = false;
  napi_is_array(env, holder, &in_array);
  if (!in_array) {
    std::size_t key_length = 0;
    napi_get_value_string_utf8(env, argv[0], nullptr, 0, &key_length);
    budget.used += key_length;
  }
  budget.used += 1;
  auto value = shortened(env, argv[1], true);
  if (!value) {
    // The error is the host's; a pending exception stays for stringify.
    throw_js_error(env, std::move(value).error());
    return nullptr;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, *value, &type) == napi_ok && type == napi_string) {
    std::size_t length = 0;
    napi_get_value_string_utf8(env, *value, nullptr, 0, &length);
    budget.used += length;
  }
  return *value;
}

napi_value shorten_replacer(napi_env env, napi_callback_info info) noexcept {
  napi_value result = nullptr;
  guarded_void(env, [&] { result = replace_shortened(env, info); });
  return result;
}

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

// The text inside the backticks of a conversion message, or the failure of a
// host call made while finding it.
OpResult<std::string> describe(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return napi_error(status, "");

  switch (type) {
    case napi_boolean:
    case napi_number: {
      napi_value text = nullptr;
      status = napi_coerce_to_string(env, value, &text);
      if (status != napi_ok) return napi_error(status, "");
      BD_ASSIGN(std::string form, read_shown(env, text));
      return std::string(type_name(type)) + " " + form + " ";
    }
    case napi_object: {
      // Serialised through a replacer that keeps the text near what the
      // message shows, so that a large value (a Buffer of many MiB) is
      // never rendered whole.
      napi_value global = nullptr;
      napi_value json = nullptr;
      napi_value stringify = nullptr;
      napi_value undefined = nullptr;
      napi_value replacer = nullptr;
      napi_value text = nullptr;
      Budget budget;
      if ((status = napi_get_global(env, &global)) != napi_ok ||
          (status = napi_get_named_property(env, global, "JSON", &json)) != napi_ok ||
          (status = napi_get_named_property(env, json, "stringify", &stringify)) != napi_ok ||
          (status = napi_get_undefined(env, &undefined)) != napi_ok ||
          (status = napi_create_function(env, "replacer", NAPI_AUTO_LENGTH, shorten_replacer, &budget,
                                         &replacer)) != napi_ok) {
        return napi_error(status, "");
      }
      BD_ASSIGN(napi_value shown, shortened(env, value, false));
      const napi_value args[] = {shown, replacer};
      status = napi_call_function(env, undefined, stringify, 2, args, &text);
      if (status == napi_pending_exception) {
        // The serialiser threw (a cycle, a BigInt, a throwing toJSON): the
        // caller is to see that very value.
        napi_value thrown = nullptr;
        if (napi_get_and_clear_last_exception(env, &thrown) == napi_ok) {
          return error_from_thrown_value(env, thrown);
        }
      }
      if (status != napi_ok) return napi_error(status, "");
      napi_valuetype text_type = napi_undefined;
      if ((status = napi_typeof(env, text, &text_type)) != napi_ok) return napi_error(status, "");
      // What JSON.stringify gives for a value it has no text for
      // (undefined) fails to convert, as it always did.
      if (text_type != napi_string) {
        BD_ASSIGN(std::string form, read_string(env, text));
        return "Object " + form;
      }
      BD_ASSIGN(std::string form, read_shown(env, text));
      return "Object " + form;
    }
    case napi_function: {
      napi_value name = nullptr;
      status = napi_get_named_property(env, value, "name", &name);
      // A throwing "name" getter leaves its exception pending; the
      // PendingException status makes that exception the one the caller sees.
      if (status != napi_ok) return napi_error(status, "");
      BD_ASSIGN(std::string form, read_shown(env, name));
      if (form.empty()) form = "anonymous";
      return "function " + form + "(..) ";
    }
    default:
      return std::string(type_name(type));
  }
}

AddonError conversion_error(napi_env env, napi_value value, napi_status status, std::string_view lead_in) {
  auto description = describe(env, value);
  if (!description) return std::move(description).error();
  return napi_error(status, std::string(lead_in) + *description + std::string(kExpected));
}

}  // namespace

OpResult<std::string> read_string(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return conversion_error(env, value, status, kValueLeadIn);
  std::string text(length + 1, '\0');
  size_t written = 0;
  status = napi_get_value_string_utf8(env, value, text.data(), text.size(), &written);
  if (status != napi_ok) return conversion_error(env, value, status, kCopyLeadIn);
  text.resize(written);
  return text;
}

OpResult<napi_value> make_undefined(napi_env env) {
  napi_value value = nullptr;
  napi_status status = napi_get_undefined(env, &value);
  if (status != napi_ok) return napi_error(status, "Failed to create napi undefined value");
  return value;
}

OpResult<napi_value> make_boolean(napi_env env, bool flag) {
  napi_value value = nullptr;
  napi_status status = napi_get_boolean(env, flag, &value);
  if (status != napi_ok) return napi_error(status, "Failed to convert a boolean into a JavaScript value");
  return value;
}

OpResult<napi_value> make_number(napi_env env, double number) {
  napi_value value = nullptr;
  napi_status status = napi_create_double(env, number, &value);
  if (status != napi_ok) {
    return napi_error(status, "Failed to convert a 64-bit float into a JavaScript value");
  }
  return value;
}

namespace {

OpResult<napi_value> make_object(napi_env env) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return napi_error(status, "Failed to create napi Object");
  return object;
}

OpResult<> set_field(napi_env env, napi_value object, std::string_view name, OpResult<napi_value> value) {
  napi_value key = nullptr;
  napi_status status = napi_create_string_utf8(env, name.data(), name.size(), &key);
  if (status != napi_ok) {
    return napi_error(status, "Failed to create property key with `" + std::string(name) + "`");
  }
  if (!value) return std::move(value).error();
  status = napi_set_property(env, object, key, *value);
  if (status != napi_ok) {
    return napi_error(status, "Failed to set property with field `" + std::string(name) + "`");
  }
  return {};
}

}  // namespace

OpResult<napi_value> make_number_object(napi_env env,
                                        const std::vector<std::pair<std::string_view, double>>& fields) {
  BD_ASSIGN(napi_value object, make_object(env));
  for (const auto& [name, number] : fields) {
    BD_TRY(set_field(env, object, name, make_number(env, number)));
  }
  return object;
}

OpResult<napi_value> make_patch_info(napi_env env, double size) {
  BD_ASSIGN(napi_value object, make_object(env));
  BD_TRY(set_field(env, object, "size", make_number(env, size)));
  BD_TRY(set_field(env, object, "compressed", make_boolean(env, true)));
  return object;
}

namespace {

void free_bytes(napi_env /*env*/, void* /*data*/, void* hint) noexcept { delete static_cast<ByteBuffer*>(hint); }

}  // namespace

OpResult<napi_value> make_buffer(napi_env env, ByteBuffer bytes) {
  napi_value buffer = nullptr;
  if (bytes.size() != 0) {
    auto* owned = new ByteBuffer(std::move(bytes));
    napi_status status =
        napi_create_external_buffer(env, owned->size(), owned->data(), free_bytes, owned, &buffer);
    if (status == napi_ok) return buffer;
    // Refused (a runtime without outside memory in Buffers): a copy.
    bytes = std::move(*owned);
    delete owned;
    bool exception = false;
    if (napi_is_exception_pending(env, &exception) == napi_ok && exception) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
  }
  void* data = nullptr;
  napi_status status = napi_create_buffer_copy(env, bytes.size(), bytes.data(), &data, &buffer);
  if (status != napi_ok) return napi_error(status, "Failed to create a Buffer");
  return buffer;
}

}  // namespace bindelta
