/*
 * Turns the stored parts of an IoError into the text users read and the Fault that code can act
 * on. Each answer prefers what was set explicitly, a message for text() and a fault for fault(),
 * and otherwise falls back on the error number or the kind. The two are independent, so a reworded
 * error keeps its fault.
 */
#include "common/error.h"

#include "common/control.h"

#include <cerrno>
#include <cstring>

namespace bindelta {

// Only the pointer `syscall` is kept, so the name must outlive the error and its copies.
IoError IoError::from_errno(int code, const char* syscall) {
  IoError error(IoErrorKind::Os);
  error.os_code_ = code;
  error.syscall_ = syscall;
  return error;
}

// Call this before any cleanup that could overwrite errno.
IoError IoError::last_os_error(const char* syscall) { return from_errno(errno, syscall); }

std::string IoError::text() const {
  if (!message_.empty()) return message_;
  if (os_code_ != 0) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the description, which may or may
    // not be `buffer`.
    const char* description = strerror_r(os_code_, buffer, sizeof buffer);
    // ENOENT, 2 on Linux, gives "No such file or directory (os error 2)".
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

Fault IoError::fault() const {
  // An explicit fault wins over the kind: UnexpectedEof marked with as_corrupt() reports Corrupt,
  // where the kind alone would give Other.
  if (fault_) return *fault_;
  switch (kind_) {
    case IoErrorKind::Os:
      if (os_code_ == ENOENT) return Fault::NotFound;
      if (os_code_ == ENOSPC || os_code_ == EDQUOT) return Fault::NoSpace;
      return Fault::System;
    case IoErrorKind::InvalidInput: return Fault::InvalidPath;
    case IoErrorKind::OutOfMemory: return Fault::OutOfMemory;
    case IoErrorKind::Aborted: return Fault::Aborted;
    case IoErrorKind::WriteZero:
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::InvalidData:
    case IoErrorKind::Other: break;
  }
  return Fault::Other;
}

// JavaScript callers can compare these strings, so changing one changes the interface.
const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::System: return "system";
    case Fault::NotFound: return "not-found";
    case Fault::NotAFile: return "not-file";
    case Fault::InvalidPath: return "invalid-path";
    case Fault::NoSpace: return "no-space";
    case Fault::OutOfMemory: return "out-of-memory";
    case Fault::Aborted: return "aborted";
    case Fault::Changed: return "changed";
    case Fault::TooLarge: return "too-large";
    case Fault::WrongOldFile: return "wrong-old-file";
    case Fault::Corrupt: return "corrupt";
    case Fault::Other: break;
  }
  return "other";
}

IoError aborted() { return IoError(IoErrorKind::Aborted); }

}  // namespace bindelta
