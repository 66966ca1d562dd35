#include "binding/errors.h"

#include <cstdio>
#include <string_view>

#include "binding/convert.h"

namespace bindelta {

// The JavaScript value behind a record made from a thrown value, with the
// environment its reference belongs to.
struct ThrownValue {
  napi_env env;
  napi_ref ref;
};

namespace {

// Drops one count of the reference and deletes it at zero. Failures cannot be
// reported to anyone, so they go to standard error.
void release_reference(napi_env env, napi_ref ref) {
  uint32_t count = 0;
  napi_status status = napi_reference_unref(env, ref, &count);
  if (status != napi_ok) {
    std::fprintf(stderr, "unref error reference failed: %s\n",
                 std::string(status_name(status_from_napi(status))).c_str());
    return;
  }
  if (count == 0) {
    status = napi_delete_reference(env, ref);
    if (status != napi_ok) {
      std::fprintf(stderr, "delete error reference failed: %s\n",
                   std::string(status_name(status_from_napi(status))).c_str());
    }
  }
}

void delete_thrown_value(ThrownValue* value) {
  release_reference(value->env, value->ref);
  delete value;
}

napi_value make_string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &value);
  return value;
}

}  // namespace

AddonError napi_error(napi_status status, std::string reason) {
  return AddonError(status_from_napi(status), std::move(reason));
}

napi_value create_js_error(napi_env env, AddonError error) {
  if (error.thrown_value) {
    ThrownValue* thrown = error.thrown_value.release();
    napi_value value = nullptr;
    napi_get_reference_value(env, thrown->ref, &value);
    delete_thrown_value(thrown);
    bool is_error = false;
    if (value != nullptr && napi_is_error(env, value, &is_error) == napi_ok && is_error) {
      return value;
    }
  }
  napi_value js_error = nullptr;
  napi_create_error(env, make_string(env, status_name(error.status)), make_string(env, error.reason),
                    &js_error);
  if (error.cause) {
    napi_value cause = create_js_error(env, std::move(*error.cause));
    napi_set_named_property(env, js_error, "cause", cause);
  }
  if (!error.path.empty()) napi_set_named_property(env, js_error, "path", make_string(env, error.path));
  if (error.os_code != 0) {
    napi_value number = nullptr;
    napi_create_int32(env, -error.os_code, &number);
    napi_set_named_property(env, js_error, "errno", number);
  }
  if (!error.syscall.empty()) napi_set_named_property(env, js_error, "syscall", make_string(env, error.syscall));
  if (error.corrupt) {
    napi_value yes = nullptr;
    napi_get_boolean(env, true, &yes);
    napi_set_named_property(env, js_error, "corrupt", yes);
  }
  if (error.kind != nullptr) napi_set_named_property(env, js_error, "kind", make_string(env, error.kind));
  return js_error;
}

void throw_js_error(napi_env env, AddonError error) {
  if (error.status == Status::PendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    napi_fatal_error(nullptr, 0, "Check exception status failed", NAPI_AUTO_LENGTH);
  }
  if (pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      napi_fatal_error(nullptr, 0, "Get and clear last exception failed", NAPI_AUTO_LENGTH);
    }
    napi_throw(env, exception);
    return;
  }
  napi_throw(env, create_js_error(env, std::move(error)));
}

AddonError error_from_thrown_value(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  napi_status status = napi_create_reference(env, value, 1, &ref);
  if (status != napi_ok) {
    // This host refuses references to primitives. A primitive is never an
    // Error object, so the record needs only its text; an object that cannot
    // be referenced is a real failure.
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, value, &type) != napi_ok || type == napi_object || type == napi_function) {
      return napi_error(status, "Create Error reference failed");
    }
    ref = nullptr;
  }

  std::string reason;
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) == napi_ok) {
    if (auto converted = read_string(env, text)) reason = std::move(*converted);
  }
  AddonError error(Status::GenericFailure, std::move(reason));
  if (ref != nullptr) error.thrown_value = ThrownValuePtr(new ThrownValue{env, ref}, &delete_thrown_value);

  napi_value object = nullptr;
  napi_value cause = nullptr;
  if (napi_coerce_to_object(env, value, &object) == napi_ok &&
      napi_get_named_property(env, object, "cause", &cause) == napi_ok) {
    napi_valuetype type = napi_undefined;
    // A missing "cause" reads as undefined: there is no cause then. The chain
    // is followed one level only; a deeper cause would never be shown, since
    // only a non-Error value's record uses its cause at all.
    if (napi_typeof(env, cause, &type) == napi_ok && type != napi_undefined) {
      napi_ref cause_ref = nullptr;
      bool referenced = napi_create_reference(env, cause, 1, &cause_ref) == napi_ok;
      if (referenced || (type != napi_object && type != napi_function)) {
        std::string cause_reason;
        napi_value cause_text = nullptr;
        if (napi_coerce_to_string(env, cause, &cause_text) == napi_ok) {
          if (auto converted = read_string(env, cause_text)) cause_reason = std::move(*converted);
        }
        auto cause_error = std::make_unique<AddonError>(Status::GenericFailure, std::move(cause_reason));
        if (referenced) {
          cause_error->thrown_value = ThrownValuePtr(new ThrownValue{env, cause_ref}, &delete_thrown_value);
        }
        error.cause = std::move(cause_error);
      }
    }
  }
  return error;
}

}  // namespace bindelta
