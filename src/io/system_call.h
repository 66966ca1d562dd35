// The one place where an interrupted system call is repeated.
//
// A system call that a signal interrupts fails with EINTR without having
// done anything; every call in the file layer that can be interrupted goes
// through `retry_on_eintr`, so no caller above this layer ever sees it.
// close(2) is the exception: on Linux the descriptor is gone even when it
// reports EINTR, so it is never repeated (see FileHandle::close).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/bytes.h"
#include "common/error.h"
#include "io/file_system.h"

namespace bindelta {

// Calls `call` until it returns something other than -1 with errno EINTR,
// and returns that.
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// One read(2) into `dst`: the count read (0 at the end of the file) or the
// system error.
inline IoResult<std::size_t> read_some(int fd, MutableByteSpan dst) {
  const ssize_t got = retry_on_eintr([&] { return file_system().read(fd, dst.data(), dst.size()); });
  if (got < 0) return IoError::last_os_error("read");
  return static_cast<std::size_t>(got);
}

}  // namespace bindelta
