#include "io/stream_channel.h"

#include <sys/socket.h>

namespace bindelta {

IoResult<SocketPair> open_socket_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return IoError::last_os_error("socketpair");
  return SocketPair{FileHandle(fds[0]), FileHandle(fds[1])};
}

void shut_down(const FileHandle& socket) {
  if (socket.valid()) (void)::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace bindelta
