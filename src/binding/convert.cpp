#include "binding/convert.h"

#include "binding/errors.h"

namespace bindelta {

namespace {

constexpr std::string_view kValueLeadIn = "Failed to convert JavaScript value `";
constexpr std::string_view kCopyLeadIn = "Failed to convert napi `";
constexpr std::string_view kExpected = "` into a UTF-8 string";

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
      BD_ASSIGN(std::string form, read_string(env, text));
      return std::string(type_name(type)) + " " + form + " ";
    }
    case napi_object: {
      napi_value global = nullptr;
      napi_value json = nullptr;
      napi_value stringify = nullptr;
      napi_value undefined = nullptr;
      napi_value text = nullptr;
      if ((status = napi_get_global(env, &global)) != napi_ok ||
          (status = napi_get_named_property(env, global, "JSON", &json)) != napi_ok ||
          (status = napi_get_named_property(env, json, "stringify", &stringify)) != napi_ok ||
          (status = napi_get_undefined(env, &undefined)) != napi_ok) {
        return napi_error(status, "");
      }
      status = napi_call_function(env, undefined, stringify, 1, &value, &text);
      if (status == napi_pending_exception) {
        // The serialiser threw (a cycle, a BigInt, a throwing toJSON): the
        // caller is to see that very value.
        napi_value thrown = nullptr;
        if (napi_get_and_clear_last_exception(env, &thrown) == napi_ok) {
          return error_from_thrown_value(env, thrown);
        }
      }
      if (status != napi_ok) return napi_error(status, "");
      BD_ASSIGN(std::string form, read_string(env, text));
      return "Object " + form;
    }
    case napi_function: {
      napi_value name = nullptr;
      status = napi_get_named_property(env, value, "name", &name);
      // A throwing "name" getter leaves its exception pending; the
      // PendingException status makes that exception the one the caller sees.
      if (status != napi_ok) return napi_error(status, "");
      BD_ASSIGN(std::string form, read_string(env, name));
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

}  // namespace bindelta
