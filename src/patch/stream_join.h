// Reads the streams of a format-2 patch (common/patch_format2.h), decoded,
// as the patch stream of the first format, so that the applier and its
// checks serve both formats.
//
// The streams are either held in memory (borrowed: the caller keeps them
// alive and unchanged while it reads) or read from sources, one each,
// through small buffers, so that nothing the size of a stream is held.
// Anything the streams do not agree on (a missing guard, a bad varint, a
// length the diff or extra stream cannot serve, a run pair of zeros, bytes
// left over in any stream when the diff lengths end, a source that ends
// before its length) fails the read with "invalid data"; the bytes
// delivered before it are what the streams said up to there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "common/patch_format2.h"

namespace bindelta {

class StreamJoin final : public ByteSource {
 public:
  // `streams` are the decoded streams in order; the first starts with the
  // guard.
  StreamJoin(DiffCoding coding, const std::array<ByteSpan, kFormat2Streams>& streams);
  // Stream s read from sources[s] (borrowed), which gives exactly sizes[s]
  // bytes. "out of memory" when the buffers cannot be had.
  static IoResult<std::unique_ptr<StreamJoin>> over(DiffCoding coding,
                                                   const std::array<ByteSource*, kFormat2Streams>& sources,
                                                   const std::array<std::uint64_t, kFormat2Streams>& sizes);

  IoResult<std::size_t> read(MutableByteSpan dst) override;

 private:
  // One stream: the bytes at data[pos, len) are at hand; `pulled` more
  // (`unpulled` left) come from the source.
  struct Lane {
    ByteSource* source = nullptr;
    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t capacity = 0;
    const std::uint8_t* data = nullptr;
    std::size_t pos = 0;
    std::size_t len = 0;
    std::uint64_t unpulled = 0;

    std::uint64_t remaining() const { return unpulled + (len - pos); }
    IoResult<> refill();
    // One varint; nullopt for a malformed or truncated one.
    IoResult<std::optional<std::uint64_t>> varint();
    // Exactly dst.size() bytes (no more than remaining()).
    IoResult<> take(MutableByteSpan dst);
  };

  explicit StreamJoin(DiffCoding coding) : coding_(coding) {}
  IoResult<> next_entry();
  IoResult<std::size_t> read_diff(MutableByteSpan dst);

  DiffCoding coding_;
  std::array<Lane, kFormat2Streams> lanes_;
  bool guarded_ = false;     // the guard was read and checked
  enum class Part { kControl, kDiff, kExtra, kEnd };
  Part part_ = Part::kExtra;  // as at the end of an entry before the first
  ControlBlock block_{};
  std::size_t block_at_ = 0;
  std::uint64_t left_ = 0;       // of the current run
  std::uint64_t extra_len_ = 0;  // of the current entry
  // Zero-run coding: what is left of the current pair.
  std::uint64_t zeros_left_ = 0;
  std::uint64_t literals_left_ = 0;
};

}  // namespace bindelta
