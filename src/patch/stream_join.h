// Reads the streams of a format-2 patch (common/patch_format2.h), decoded,
// as the patch stream of the first format, so that the applier and its
// checks serve both formats.
//
// The source borrows the decoded streams, which the caller keeps alive and
// unchanged while it reads. Anything the streams do not agree on (a bad
// varint, a length the diff or extra stream cannot serve, a run pair of
// zeros, bytes left over in any stream when the diff lengths end) fails the
// read with "invalid data"; the bytes delivered before it are what the
// streams said up to there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"
#include "common/patch_format2.h"

namespace bindelta {

class StreamJoin final : public ByteSource {
 public:
  // `streams` are the decoded streams in order; the first starts with the
  // guard, which the caller has checked.
  StreamJoin(DiffCoding coding, const std::array<ByteSpan, kFormat2Streams>& streams);

  IoResult<std::size_t> read(MutableByteSpan dst) override;

 private:
  enum class Part { kControl, kDiff, kExtra, kEnd };
  IoResult<> next_entry();
  IoResult<std::size_t> read_diff(MutableByteSpan dst);

  DiffCoding coding_;
  std::array<ByteSpan, kFormat2Streams> streams_;
  std::array<std::size_t, kFormat2Streams> at_{};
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
