#include "common/error.h"

#include "common/control.h"

#include <cerrno>
#include <cstring>

namespace bindelta {

IoError IoError::from_errno(int code, const char* syscall) {
  IoError error(IoErrorKind::Os);
  error.os_code_ = code;
  error.syscall_ = syscall;
  return error;
}

IoError IoError::last_os_error(const char* syscall) { return from_errno(errno, syscall); }

std::string IoError::text() const {
  if (!message_.empty()) return message_;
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
    case IoErrorKind::Aborted: return "The operation was aborted";
    case IoErrorKind::Os:
    case IoErrorKind::Other: break;
  }
  return "other error";
}

IoError aborted() { return IoError(IoErrorKind::Aborted); }

}  // namespace bindelta
