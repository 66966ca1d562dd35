// Byte spans and the two stream interfaces the engines talk to.
//
// The engines never see a path or a descriptor: the diff engine writes into a
// `ByteSink`, the patch engine reads from a `ByteSource`. The file layer
// implements both over open files and the zstd container; tests implement
// them over memory, or wrap a real one in one that fails a chosen call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace bindelta {

using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data` or fails; a write of zero bytes succeeds at once.
  virtual IoResult<> write_all(ByteSpan data) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `dst.size()` bytes into `dst`: the count delivered (at least
  // 1 for a non-empty span unless the stream has ended), 0 at the end, or an
  // error. Interrupted system calls are repeated inside, never reported.
  virtual IoResult<std::size_t> read(MutableByteSpan dst) = 0;
};

}  // namespace bindelta
