// Splits the patch stream of the diff search into the streams of a
// format-2 patch (common/patch_format2.h) as the search writes it.
//
// The splitter is the sink diff_bytes writes into: it takes the entries
// apart (24-byte control block, diff run, extra run), appends the control
// fields as varints, each field to its stream, the diff bytes in the chosen coding and the extra bytes
// to streams in memory, and hashes the new data, which it rebuilds from the
// diff bytes and the old data on the way, so that the digest in the header
// is that of the bytes the patch gives. Nothing here compresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/patch_format2.h"
#include "common/sha256.h"

namespace bindelta {

// A zero run shorter than this between two literal runs of the diff bytes
// joins them into one literal run: a pair of run lengths costs more than a
// few zero bytes among the literals.
inline constexpr std::uint64_t kDefaultJoinZeros = 8;

struct SplitOptions {
  // Keeps every diff byte as well (stream kDiffRaw's coding) in raw_diff(),
  // for a writer that compares the two codings.
  bool keep_raw_diff = true;
  std::uint64_t join_zeros = kDefaultJoinZeros;
};

class StreamSplitter final : public ByteSink {
 public:
  StreamSplitter(ByteSpan old_data, SplitOptions options = {});

  // Fails with "invalid data" for a stream that is not a sequence of entries
  // within the old data, OutOfMemory when a stream cannot grow.
  IoResult<> write_all(ByteSpan data) override;
  // Ends the streams; fails when the last entry is incomplete. Call once,
  // after the last write.
  IoResult<> finish();

  // After finish: the streams in zero-run coding (the diff runs and their
  // literals), the raw diff bytes if kept, and the new data's digest and size.
  std::array<std::vector<std::uint8_t>, kFormat2Streams>& streams() { return streams_; }
  std::vector<std::uint8_t>& raw_diff() { return raw_diff_; }
  const Sha256Digest& new_hash() const { return new_hash_; }
  std::uint64_t new_size() const { return new_size_; }
  std::uint64_t entries() const { return entries_; }

 private:
  enum class Part { kControl, kDiff, kExtra };
  IoResult<> take(ByteSpan data);
  void take_diff(ByteSpan diff);
  void put_literal(std::uint8_t byte);
  void close_runs();

  ByteSpan old_data_;
  SplitOptions options_;
  std::array<std::vector<std::uint8_t>, kFormat2Streams> streams_;
  std::vector<std::uint8_t> raw_diff_;
  Part part_ = Part::kControl;
  ControlBlock block_{};
  std::size_t block_have_ = 0;
  std::uint64_t left_ = 0;       // bytes of the current run still to come
  std::uint64_t extra_len_ = 0;  // of the current entry
  std::int64_t seek_ = 0;
  std::uint64_t old_pos_ = 0;
  // Zero-run coding: the zeros before the open literal run, its length, and
  // the zeros seen since its last literal.
  std::uint64_t run_zeros_ = 0;
  std::uint64_t run_literals_ = 0;
  std::uint64_t trailing_zeros_ = 0;
  Sha256 hash_;
  Sha256Digest new_hash_{};
  std::uint64_t new_size_ = 0;
  std::uint64_t entries_ = 0;
  std::vector<std::uint8_t> rebuilt_;
};

}  // namespace bindelta
