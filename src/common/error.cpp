#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace bindelta {

IoError IoError::from_errno(int code) {
  IoError error(code == EINTR ? IoErrorKind::Interrupted : IoErrorKind::Os);
  error.os_code_ = code;
  return error;
}

IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::text() const {
  if (os_code_ != 0) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the description, which may or may
    // not be `buffer`.
    const char* description = strerror_r(os_code_, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(os_code_) + ")";
  }
  if (!message_.empty()) return message_;
  switch (kind_) {
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Os:
    case IoErrorKind::Other: break;
  }
  return "other error";
}

Status status_from_napi(int raw) {
  if (raw >= 0 && raw <= 22) return static_cast<Status>(raw);
  return Status::Unknown;
}

std::string_view status_name(Status status) {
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

}  // namespace bindelta
