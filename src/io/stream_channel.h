// A connected pair of stream sockets, for bytes that one side of the
// process hands to another as they come (a patch arriving in pieces).
//
// Unlike a pipe, the reading end can be shut down from any thread: a read
// blocked on it then returns the end of the stream at once. That is how a
// reader that waits for bytes which will never come is let go.
#pragma once

#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "io/file.h"

namespace bindelta {

struct SocketPair {
  FileHandle reader;  // what `writer` is given comes out here, then the end
  FileHandle writer;  // closing it (or shutting it down) ends the stream
};

// socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC); the system error when the
// pair cannot be made.
IoResult<SocketPair> open_socket_pair();

// Reads from `file` until `dst` is full or the stream ends, in as many
// reads as that takes: the count read (less than `dst.size()` only at the
// end), or the system error. A stopped `control` ends the reading between
// two reads with aborted().
IoResult<std::size_t> read_start(const FileHandle& file, MutableByteSpan dst, const Control* control = nullptr);

// shutdown(SHUT_RDWR) of the socket `socket` (any descriptor of it): a read
// waiting on it returns 0, and a write to its peer fails with EPIPE.
// Failures are ignored (a socket already shut down, or not a socket).
void shut_down(const FileHandle& socket);

}  // namespace bindelta
