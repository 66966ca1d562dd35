/*
 * Opens a patch's socket pair and interrupts its reader through a duplicate descriptor.
 */
#include "ops/patch_channel.h"

#include "io/stream_channel.h"

namespace bindelta {

IoResult<PatchChannel> open_patch_channel() {
  BD_ASSIGN(SocketPair pair, open_socket_pair());
  BD_ASSIGN(FileHandle waker, duplicate(pair.reader));
  return PatchChannel{std::move(pair.reader), std::move(pair.writer), std::move(waker)};
}

// Shutdown acts on the socket both descriptors share; closing the duplicate would not.
void wake_reader(const FileHandle& waker) { shut_down(waker); }

}  // namespace bindelta
