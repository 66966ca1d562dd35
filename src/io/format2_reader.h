// A format-2 patch read where it lies (a file, or bytes in memory), in
// bounded memory: the header checked end to end over the file's bytes read
// in pieces, then each stream read from its own offset, its zstd frames
// through a decoder of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "common/patch_format2.h"
#include "common/positioned_source.h"

namespace bindelta {

// As read_format2_header (io/format2_file.h) over all of `file`'s bytes,
// with the same failures, reading them in pieces between which a stopped
// `control` ends the reading with aborted().
IoResult<Format2Header> read_format2_header(PositionedSource& file, const Control* control);

// The same header with every check but the one over the file's bytes,
// which a Format2Check of the file takes (`payload_size`: the header's
// payload's length, for it). Failures are read_format2_header's: a file
// whose check fails too fails alike, as damaged.
IoResult<Format2Header> read_format2_header_unchecked(PositionedSource& file, std::uint32_t& payload_size);

// The check over a format-2 patch file's bytes, taken on a thread of its
// own with a reader of its own while the caller goes on (on the caller's
// thread at get() when no thread or reader can be had), so that the file is
// read once more in small pieces beside its streams. get(): ok when the
// check is the file's, "invalid data" when not, or the reader's failure;
// aborted() once `control` is stopped.
class Format2Check {
 public:
  Format2Check(const PositionedSource& file, std::uint32_t payload_size, const Control* control);
  Format2Check(const Format2Check&) = delete;
  Format2Check& operator=(const Format2Check&) = delete;
  ~Format2Check();
  IoResult<> get();

 private:
  void run(PositionedSource& reader);

  const PositionedSource& file_;
  std::uint32_t payload_size_;
  const Control* control_;
  std::unique_ptr<PositionedSource> reader_;
  std::atomic<bool> cancel_{false};
  IoResult<> result_;
  bool done_ = false;
  std::thread thread_;
};

// The streams of the format-2 patch `file` (either layout), whose header
// (checked) is `header`. Each source gives exactly its length (sizes()),
// or fails with "invalid data" where its frames do not decode to exactly
// that length from exactly its bytes; `prefix` is the old data, kept alive
// by the caller, for an extra bytes' frame made with it. The first stream
// opens with the guard in both layouts (layout 1 has none in the file: it
// is given in front of the stream's bytes). Memory: a small reader per
// stream and, per frame, the decoder's window (at most what the frame
// header asks for, within the library's default bound). In a one body,
// each stream's decoder decodes the body from its start up to the
// stream's place (the writer makes one body only of streams of 64 KiB at
// most in all).
class Format2Streams {
 public:
  static IoResult<std::unique_ptr<Format2Streams>> open(const PositionedSource& file, const Format2Header& header,
                                                        ByteSpan prefix);
  virtual ~Format2Streams() = default;
  virtual std::array<ByteSource*, kFormat2Streams> sources() = 0;
  virtual std::array<std::uint64_t, kFormat2Streams> sizes() const = 0;
  // What the sources hold at most while they are read: each its reader's
  // window and, for frames, the library's estimate of a decoder for the
  // window its first frame asks for (within what it decodes).
  virtual std::uint64_t memory() const = 0;
};

}  // namespace bindelta
