// What the tests of the second patch format share: a patch made through the
// whole writer, the reader over bytes in memory, a patch small enough to
// damage at every byte, and a reader of the first format over a patch.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "common/bytes.h"
#include "diff/diff_bytes.h"
#include "diff/stream_split.h"
#include "io/container.h"
#include "ops/format2.h"
#include "patch/apply_patch.h"
#include "support/bytes.h"

namespace bindelta::testing_support {

inline Bytes format2_patch(ByteSpan old_data, ByteSpan new_data, int level = 3, SplitOptions split = {}) {
  StreamSplitter splitter(old_data, split);
  EXPECT_TRUE(diff_bytes(old_data, new_data, splitter).ok());
  EXPECT_TRUE(splitter.finish().ok());
  auto patch = make_format2_patch(old_data, splitter, level);
  EXPECT_TRUE(patch.ok());
  return patch.ok() ? *patch : Bytes{};
}

inline IoResult<Bytes> apply2(ByteSpan old_data, ByteSpan patch) {
  ByteBuffer out;
  BD_TRY(apply_format2(old_data, patch, &out, {}, nullptr, UINT64_MAX, nullptr));
  return Bytes(out.data(), out.data() + out.size());
}

// A patch small enough to damage at every byte.
struct SmallPatch {
  Bytes old_data = bytes_of("the old file, with a line of text\nand another line, then more text\n");
  Bytes new_data = bytes_of("the new file, with a line of text\nand another line; then more text!\n");
  Bytes patch = format2_patch(old_data, new_data);
};

// A reader of the first format over `patch`: the container's decoder over
// an anonymous file holding it, then the applier.
inline IoResult<> first_format_apply(ByteSpan old_data, ByteSpan patch, ByteBuffer& rebuilt) {
  const int fd = ::memfd_create("patch", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, patch.data(), patch.size()), static_cast<ssize_t>(patch.size()));
  ::lseek(fd, 0, SEEK_SET);
  BD_ASSIGN(PatchDecoder decoder, create_decoder(FileHandle(fd)));
  return apply_patch(old_data, decoder, rebuilt);
}

}  // namespace bindelta::testing_support
