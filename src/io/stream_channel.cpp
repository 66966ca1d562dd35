/*
 * Makes a connected socket pair, fills a buffer from a descriptor, and ends a socket's traffic
 * while its descriptor stays open.
 */
#include "io/stream_channel.h"

#include <sys/socket.h>

#include "io/system_call.h"

namespace bindelta {

IoResult<SocketPair> open_socket_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return IoError::last_os_error("socketpair");
  return SocketPair{FileHandle(fds[0]), FileHandle(fds[1])};
}

IoResult<std::size_t> read_start(const FileHandle& file, MutableByteSpan dst, const Control* control) {
  std::size_t done = 0;
  while (done < dst.size()) {
    if (stopped(control)) return aborted();
    BD_ASSIGN(std::size_t got, read_some(file.get(), dst.subspan(done)));
    // Only 0 means the end: with room for 10 bytes, reads of 4 and 6 fill `dst`, while 4 then 0
    // returns 4.
    if (got == 0) break;
    done += got;
  }
  return done;
}

void shut_down(const FileHandle& socket) {
  if (socket.valid()) (void)::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace bindelta
