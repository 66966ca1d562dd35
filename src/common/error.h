// Error values shared by every layer.
//
// `IoError` is what the file, container, diff and patch layers report: a kind
// and, for a failed system call, the error number, or a message of its own.
// Its `text()` is what users see. `AddonError` is what an operation reports to
// the binding: a `Status` and a `reason`; the binding may also attach a
// thrown JavaScript value to it, which this layer only carries as an opaque
// owner (see `ThrownValue`). `Result<T, E>` holds either a value or an error
// and cannot be read as a value when it holds an error.
#pragma once

#include <cstdint>
#include <memory>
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
  Interrupted,    // never shown: readers and writers repeat the call
};

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message = {})
      : kind_(kind), message_(std::move(message)) {}

  // The error for errno `code`; EINTR becomes kind Interrupted.
  static IoError from_errno(int code);
  // The error for the current errno.
  static IoError last_os_error();

  IoErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  bool interrupted() const { return kind_ == IoErrorKind::Interrupted; }

  // The text users see: "<strerror> (os error N)" for a system error, the
  // error's own message when it has one, otherwise the kind's fixed text.
  std::string text() const;

 private:
  IoErrorKind kind_;
  int os_code_ = 0;
  std::string message_;
};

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
Status status_from_napi(int raw);
std::string_view status_name(Status status);

// A JavaScript value kept alive by a reference. Defined and released only by
// the binding; this layer moves the owner around and never looks inside.
// The binding that makes one also supplies the function that releases it.
struct ThrownValue;
using ThrownValuePtr = std::unique_ptr<ThrownValue, void (*)(ThrownValue*)>;

struct AddonError {
  Status status = Status::GenericFailure;
  std::string reason;
  std::unique_ptr<AddonError> cause;
  ThrownValuePtr thrown_value{nullptr, nullptr};

  AddonError(Status s, std::string r) : status(s), reason(std::move(r)) {}
  // An operation's failure: GenericFailure with the I/O error's text.
  AddonError(const IoError& io) : status(Status::GenericFailure), reason(io.text()) {}

  static AddonError generic(std::string reason) {
    return AddonError(Status::GenericFailure, std::move(reason));
  }
};

struct Unit {};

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
template <class T = void>
using OpResult = Result<T, AddonError>;

inline IoResult<> ok() { return {}; }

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
