// Splits the patch stream of the diff search into the streams of a
// format-2 patch (common/patch_format2.h) as the search writes it.
//
// The splitter is the sink diff_bytes writes into: it takes the entries
// apart (24-byte control block, diff run, extra run), appends the control
// fields as varints, each field to its stream, the diff bytes in the chosen
// coding and the extra bytes to streams in memory (or only the entries'
// lengths, the runs read back from the new data after the search), and
// hashes the new data,
// which it rebuilds from the diff bytes and the old data on the way, so that
// the digest in the header is that of the bytes the patch gives. Entries the
// options fold into the one before change how the new bytes are coded,
// never which bytes they are. Nothing here compresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/patch_format2.h"
#include "common/positioned_source.h"
#include "common/file_digest.h"
#include "common/sha256.h"

namespace bindelta {

// A zero run shorter than this between two literal runs of the diff bytes
// joins them into one literal run: a pair of run lengths costs more than a
// few zero bytes among the literals.
inline constexpr std::uint64_t kDefaultJoinZeros = 8;

// Entries the splitter folds into the one before them, where one entry
// costs more after compression than the bytes that stand in for it:
// - an entry whose diff run goes on along the previous one's diagonal past
//   an extra run of at most this many bytes (the seek equals the extra run's
//   length): the extra bytes join the diff bytes, relative to the old bytes
//   they replace, and the two diff runs become one (0: only runs that meet
//   with nothing between; the search leaves few others, and they cost more
//   as diff bytes);
inline constexpr std::uint64_t kDefaultMergeGap = 0;
// - an entry whose diff run is at most this long, while the extra bytes so
//   far have a byte entropy of at most kDefaultMergeBits bits (they
//   compress, and the folded bytes with them): its new bytes join the
//   previous entry's extra bytes, and the seeks add up. An entry without a
//   diff run always folds.
inline constexpr std::uint64_t kDefaultMergeShort = 32;
inline constexpr double kDefaultMergeBits = 7.0;

struct SplitOptions {
  // Keeps every diff byte as well (stream kDiffRaw's coding) in raw_diff();
  // the writer rebuilds them from the zero runs when it needs them, after
  // the search's index is gone.
  bool keep_raw_diff = false;
  std::uint64_t join_zeros = kDefaultJoinZeros;
  // Off: every entry of the search stays an entry of its own.
  bool merge = true;
  std::uint64_t merge_gap = kDefaultMergeGap;
  std::uint64_t merge_short = kDefaultMergeShort;
  double merge_bits = kDefaultMergeBits;
  // Keeps neither the diff bytes nor the extra bytes, only the entries'
  // lengths and the new data's digest, so that the streams take no memory
  // beside the search's: read_back makes them from the new data once the
  // search is done (the entries say where each run lies in it; a diff byte
  // is a new byte less the old one). Ignored with a merge_gap, which turns
  // extra bytes back into diff bytes.
  bool read_back = false;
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
  // With SplitOptions::read_back, after finish: makes the diff and extra
  // bytes' streams from `new_data` (the new data the search was given), as
  // the search would have. False when it is not the data the search saw
  // (it has changed since); an error of the source passes through. Nothing
  // to do otherwise.
  IoResult<bool> read_back(PositionedSource& new_data);

  // After finish: the streams in zero-run coding (the diff runs and their
  // literals), the raw diff bytes if kept, and the new data's digest and size.
  std::array<std::vector<std::uint8_t>, kFormat2Streams>& streams() { return streams_; }
  std::vector<std::uint8_t>& raw_diff() { return raw_diff_; }
  // How many diff bytes the entries have in all.
  std::uint64_t diff_size() const { return diff_size_; }
  const Sha256Digest& new_hash() const { return new_hash_; }
  std::uint64_t new_size() const { return new_size_; }
  std::uint64_t entries() const { return entries_; }
  // Whether the search's extra bytes look compressible: a byte entropy of
  // at most options.merge_bits bits a byte.
  bool extra_compresses() const;

 private:
  enum class Part { kControl, kDiff, kExtra };
  IoResult<> take(ByteSpan data);
  void start_entry(const DecodedControl& entry);
  void put_entry(std::uint64_t next);
  void open_entry(std::uint64_t start);

  // Appends `bytes`, the new data's next, to the extra bytes.
  void put_extra(ByteSpan bytes);
  std::uint64_t extra_size() const { return ranges_ ? extra_size_ : streams_[kExtraBytes].size(); }
  void take_diff(ByteSpan diff);
  void put_diff(ByteSpan diff);
  void code_diff(ByteSpan diff);
  void put_literal(std::uint8_t byte);
  void close_runs();

  ByteSpan old_data_;
  SplitOptions options_;
  std::array<std::vector<std::uint8_t>, kFormat2Streams> streams_;
  // SplitOptions::read_back, until the runs are read back: the extra bytes'
  // length in all.
  bool ranges_ = false;
  std::uint64_t extra_size_ = 0;
  std::vector<std::uint8_t> raw_diff_;
  std::uint64_t diff_size_ = 0;
  Part part_ = Part::kControl;
  ControlBlock block_{};
  std::size_t block_have_ = 0;
  std::uint64_t left_ = 0;       // bytes of the current run still to come
  std::uint64_t extra_len_ = 0;  // of the current entry
  std::int64_t seek_ = 0;
  std::uint64_t old_pos_ = 0;
  // The entry being written, into which later entries may fold: its diff
  // run's length and where that run ends in the old data, where its extra
  // bytes start in their stream; and whether the entry coming in folds in
  // as extra bytes (its diff bytes go there as the new bytes they give).
  bool open_ = false;
  std::uint64_t out_diff_len_ = 0;
  std::uint64_t out_old_end_ = 0;
  std::size_t out_extra_start_ = 0;
  bool diff_as_extra_ = false;
  // How often each byte value came in the search's extra bytes.
  std::array<std::uint64_t, 256> extra_counts_{};
  std::uint64_t extra_seen_ = 0;
  // Zero-run coding: the zeros before the open literal run, its length, and
  // the zeros seen since its last literal.
  std::uint64_t run_zeros_ = 0;
  std::uint64_t run_literals_ = 0;
  std::uint64_t trailing_zeros_ = 0;
  FileDigest hash_{DigestKind::kSha256Tree};
  Sha256Digest new_hash_{};
  std::uint64_t new_size_ = 0;
  std::uint64_t entries_ = 0;
  // New bytes made from diff bytes, a piece at a time.
  std::vector<std::uint8_t> rebuilt_;
};

}  // namespace bindelta
