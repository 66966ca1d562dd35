// The error the binding hands to JavaScript, and the status table behind
// its `code`.
//
// An operation fails with an `IoError`; the binding turns it into an
// `AddonError` of status GenericFailure whose `reason` is the error's text.
// A failed Node-API call gives the call's own `Status` and a fixed reason.
// An error made from a thrown JavaScript value also owns that value (see
// `ThrownValue`) and may carry the record of its "cause".
//
// This header includes no Node-API header, so that the C++ tests can check
// the table; the Node-API side lives in errors.h.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace bindelta {

// Node-API status numbers under their names; any number outside 0..22 is
// Unknown (1024).
enum class Status : std::int32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// 1..22 keep their number, anything else but 0 becomes Unknown. 0 maps to Ok.
constexpr Status status_from_napi(int raw) {
  if (raw >= 0 && raw <= 22) return static_cast<Status>(raw);
  return Status::Unknown;
}

constexpr std::string_view status_name(Status status) {
  switch (status) {
    case Status::Ok: return "Ok";
    case Status::InvalidArg: return "InvalidArg";
    case Status::ObjectExpected: return "ObjectExpected";
    case Status::StringExpected: return "StringExpected";
    case Status::NameExpected: return "NameExpected";
    case Status::FunctionExpected: return "FunctionExpected";
    case Status::NumberExpected: return "NumberExpected";
    case Status::BooleanExpected: return "BooleanExpected";
    case Status::ArrayExpected: return "ArrayExpected";
    case Status::GenericFailure: return "GenericFailure";
    case Status::PendingException: return "PendingException";
    case Status::Cancelled: return "Cancelled";
    case Status::EscapeCalledTwice: return "EscapeCalledTwice";
    case Status::HandleScopeMismatch: return "HandleScopeMismatch";
    case Status::CallbackScopeMismatch: return "CallbackScopeMismatch";
    case Status::QueueFull: return "QueueFull";
    case Status::Closing: return "Closing";
    case Status::BigintExpected: return "BigintExpected";
    case Status::DateExpected: return "DateExpected";
    case Status::ArrayBufferExpected: return "ArrayBufferExpected";
    case Status::DetachableArraybufferExpected: return "DetachableArraybufferExpected";
    case Status::WouldDeadlock: return "WouldDeadlock";
    case Status::NoExternalBuffersAllowed: return "NoExternalBuffersAllowed";
    case Status::Unknown: break;
  }
  return "Unknown";
}

// A JavaScript value kept alive by a reference. Defined and released in
// errors.cpp, which also supplies the function that releases it; everything
// else only moves the owner around.
struct ThrownValue;
using ThrownValuePtr = std::unique_ptr<ThrownValue, void (*)(ThrownValue*)>;

struct AddonError {
  Status status = Status::GenericFailure;
  std::string reason;
  std::unique_ptr<AddonError> cause;
  ThrownValuePtr thrown_value{nullptr, nullptr};
  // An operation's context, set on the JavaScript error beside `message`
  // and `code` when present: the file (`path`), the system's error number
  // (`errno`, negative as Node's own file errors have it) and call
  // (`syscall`), whether the patch's content is at fault (`corrupt`), and
  // what kind of failure it is (`kind`, a `fault_name`; null: none).
  std::string path;
  int os_code = 0;
  std::string syscall;
  bool corrupt = false;
  const char* kind = nullptr;

  AddonError(Status s, std::string r) : status(s), reason(std::move(r)) {}
  // An operation's failure: GenericFailure with the error's text, and its
  // context.
  AddonError(const IoError& io)
      : status(Status::GenericFailure),
        reason(io.text()),
        path(io.path()),
        os_code(io.os_code()),
        syscall(io.syscall() != nullptr ? io.syscall() : ""),
        corrupt(io.corrupt()),
        kind(fault_name(io.fault())) {}

  static AddonError generic(std::string reason) {
    return AddonError(Status::GenericFailure, std::move(reason));
  }
};

template <class T = void>
using OpResult = Result<T, AddonError>;

// The failure a C++ exception in flight stands for; called only inside a
// `catch`. std::bad_alloc is the "out of memory" failure an operation
// reports when memory runs out; any other exception a GenericFailure with
// its own text.
inline AddonError error_from_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return AddonError(IoError(IoErrorKind::OutOfMemory));
  } catch (const std::exception& e) {
    try {
      return AddonError::generic(std::string("internal error: ") + e.what());
    } catch (...) {
      return AddonError(IoError(IoErrorKind::OutOfMemory));
    }
  } catch (...) {
    return AddonError::generic("internal error");
  }
}

// Runs `work` (returning an OpResult<T>), its exceptions turned into its
// failure: nothing C++ throws gets past a native entry point.
template <class T, class Work>
OpResult<T> guarded(Work&& work) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    return error_from_exception();
  }
}

}  // namespace bindelta
