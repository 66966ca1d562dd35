// Error values shared by every layer.
//
// `IoError` is what the engines, the file layer and the operations report: a
// kind and, for a failed system call, the error number, or a message of its
// own. Its `text()` is what users see. `Result<T, E>` holds either a value or
// an error and cannot be read as a value when it holds an error; `IoResult`
// is the one with an `IoError`. The binding turns an operation's `IoError`
// into the error it hands to JavaScript.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace bindelta {

enum class IoErrorKind {
  Other,
  Os,             // a failed system call; `os_code` holds errno
  InvalidInput,
  WriteZero,
  UnexpectedEof,
  InvalidData,
  OutOfMemory,
  Aborted,       // the operation was stopped from outside (common/control.h)
};

// What a failure means for the caller, set where it happens and shown to
// JavaScript as the error's `kind` (`fault_name`). Apart from the text, a
// caller can act on it: a damaged patch is replaced, a full disk emptied, a
// file that changed read again.
enum class Fault {
  Other,        // none of the below ("other")
  System,       // a failed system call not named below ("system")
  NotFound,     // a file that is not there (ENOENT, "... not found: ...") ("not-found")
  NotAFile,     // a directory, device or pipe where a file is needed ("not-file")
  InvalidPath,  // a path that names nothing: a NUL byte, an empty name ("invalid-path")
  NoSpace,      // the file system is full, or the quota used up ("no-space")
  OutOfMemory,  // ("out-of-memory")
  Aborted,      // stopped from outside ("aborted")
  Changed,      // an input changed while it was read ("changed")
  TooLarge,     // a patch gives more than the output size allowed ("too-large")
  WrongOldFile, // the patch was made from another old file ("wrong-old-file")
  Corrupt,      // the patch's content is at fault, not the system ("corrupt")
};

// The fixed name of each fault: "other", "system", "not-found", ...
const char* fault_name(Fault fault);

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message = {})
      : kind_(kind), message_(std::move(message)) {}

  // The error for errno `code`, from the system call named `syscall` when
  // given. Nothing reports EINTR: every system call that can be interrupted
  // is repeated (io/system_call.h).
  static IoError from_errno(int code, const char* syscall = nullptr);
  // The error for the current errno.
  static IoError last_os_error(const char* syscall = nullptr);

  IoErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  // The fault given with `as`, or else the one the kind and the error
  // number tell.
  Fault fault() const;

  // Context that callers may read beside the text, which it never changes:
  // the file the failure is about, the system call that failed, and whether
  // the failure lies in the content of a patch rather than in the system.
  const std::string& path() const { return path_; }
  const char* syscall() const { return syscall_; }
  bool corrupt() const { return fault_ == Fault::Corrupt; }
  // The file the error is about; an error that already names one keeps it.
  IoError&& about(std::string_view path) && {
    if (path_.empty()) path_ = std::string(path);
    return std::move(*this);
  }
  IoError&& as_corrupt() && { return std::move(*this).as(Fault::Corrupt); }
  // The same error, said to be `fault`.
  IoError&& as(Fault fault) && {
    fault_ = fault;
    return std::move(*this);
  }
  // The same error told in other words: `message` becomes its text, and the
  // error number, the system call and the path stay as context.
  IoError&& reworded(std::string message) && {
    message_ = std::move(message);
    return std::move(*this);
  }

  // The text users see: the error's own message when it has one,
  // "<strerror> (os error N)" for a system error, otherwise the kind's fixed
  // text.
  std::string text() const;

 private:
  IoErrorKind kind_;
  int os_code_ = 0;
  std::string message_;
  std::string path_;
  const char* syscall_ = nullptr;  // a string literal
  std::optional<Fault> fault_;
};

template <class T, class E = IoError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
    requires(std::is_constructible_v<E, E2 &&> && !std::is_same_v<std::decay_t<E2>, T> &&
             !std::is_same_v<std::decay_t<E2>, Result>)
  Result(E2&& error) : v_(std::in_place_index<1>, E(std::forward<E2>(error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// A result with no value on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2>
    requires(std::is_constructible_v<E, E2 &&> && !std::is_same_v<std::decay_t<E2>, Result>)
  Result(E2&& error) : error_(std::make_unique<E>(std::forward<E2>(error))) {}

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }

  E& error() & { return *error_; }
  E&& error() && { return std::move(*error_); }
  const E& error() const& { return *error_; }

 private:
  std::unique_ptr<E> error_;
};

template <class T = void>
using IoResult = Result<T, IoError>;

inline IoResult<> ok() { return {}; }

// `result` with its error, if any, said to be about `path`.
template <class T>
IoResult<T> about(IoResult<T> result, std::string_view path) {
  if (!result) return std::move(result).error().about(path);
  return result;
}

}  // namespace bindelta

#define BD_CONCAT_INNER(a, b) a##b
#define BD_CONCAT(a, b) BD_CONCAT_INNER(a, b)

// Return the error of `expr` (a Result) from the enclosing function.
#define BD_TRY(expr)                                          \
  do {                                                        \
    auto&& bd_try_result_ = (expr);                           \
    if (!bd_try_result_) return std::move(bd_try_result_).error(); \
  } while (0)

// `BD_ASSIGN(auto x, expr);` declares x from the value of `expr`, or returns
// its error from the enclosing function.
#define BD_ASSIGN(decl, expr) BD_ASSIGN_IMPL(BD_CONCAT(bd_assign_, __LINE__), decl, expr)
#define BD_ASSIGN_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                             \
  if (!tmp) return std::move(tmp).error();       \
  decl = std::move(tmp).value()
