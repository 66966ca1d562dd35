// The way a patch that arrives in pieces reaches patch_descriptor: a
// connected pair of stream sockets (io/stream_channel.h). The caller writes
// the patch into `writer` and closes it at the end; the operation reads
// `reader`. `waker` is a second descriptor of the reading end, kept by
// whoever may have to stop the operation: wake_reader ends a read that
// waits on `reader` at once, so that an operation stopped while it waits
// for bytes that will never come gives up.
#pragma once

#include "common/error.h"
#include "io/file.h"

namespace bindelta {

struct PatchChannel {
  FileHandle reader;
  FileHandle writer;
  FileHandle waker;
};

// The three descriptors, close-on-exec; the system error when they cannot
// be made.
IoResult<PatchChannel> open_patch_channel();

// Shuts the reading end down: a read waiting there returns the end of the
// stream, and writes into the writing end fail. Any thread; never fails.
void wake_reader(const FileHandle& waker);

}  // namespace bindelta
