#include "patch/stream_join.h"

#include <algorithm>
#include <cstring>

namespace bindelta {

namespace {

IoError invalid() { return IoError(IoErrorKind::InvalidData); }

}  // namespace

StreamJoin::StreamJoin(DiffCoding coding, const std::array<ByteSpan, kFormat2Streams>& streams)
    : coding_(coding), streams_(streams) {
  at_[kDiffLens] = kControlEntrySize;
}


IoResult<> StreamJoin::next_entry() {
  const ByteSpan lengths = streams_[kDiffLens];
  if (at_[kDiffLens] == lengths.size()) {
    // The end: every other stream must be used up as well.
    for (std::size_t s = kExtraLens; s < kFormat2Streams; ++s) {
      if (at_[s] != streams_[s].size()) return invalid();
    }
    if (zeros_left_ != 0 || literals_left_ != 0) return invalid();
    part_ = Part::kEnd;
    return ok();
  }
  const auto diff_len = get_uvarint(lengths, at_[kDiffLens]);
  const auto extra_len = get_uvarint(streams_[kExtraLens], at_[kExtraLens]);
  const auto seek = get_uvarint(streams_[kSeeks], at_[kSeeks]);
  if (!diff_len || !extra_len || !seek) return invalid();
  if (*diff_len > INT64_MAX || *extra_len > streams_[kExtraBytes].size() - at_[kExtraBytes]) return invalid();
  block_ = encode_control(ControlEntry{static_cast<std::int64_t>(*diff_len), static_cast<std::int64_t>(*extra_len),
                                       unzigzag(*seek)});
  block_at_ = 0;
  left_ = *diff_len;
  extra_len_ = *extra_len;
  part_ = Part::kControl;
  return ok();
}

IoResult<std::size_t> StreamJoin::read_diff(MutableByteSpan dst) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), left_));
  if (coding_ == DiffCoding::kDiffRaw) {
    const ByteSpan diff = streams_[kDiffBytes];
    std::size_t& at = at_[kDiffBytes];
    if (want > diff.size() - at) return invalid();
    std::memcpy(dst.data(), diff.data() + at, want);
    at += want;
    left_ -= want;
    return want;
  }
  std::size_t done = 0;
  while (done < want) {
    if (zeros_left_ == 0 && literals_left_ == 0) {
      std::size_t& at = at_[kDiffRuns];
      const auto zeros = get_uvarint(streams_[kDiffRuns], at);
      const auto literals = get_uvarint(streams_[kDiffRuns], at);
      if (!zeros || !literals || (*zeros == 0 && *literals == 0)) return invalid();
      if (*literals > streams_[kDiffBytes].size() - at_[kDiffBytes]) return invalid();
      zeros_left_ = *zeros;
      literals_left_ = *literals;
    }
    if (zeros_left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, zeros_left_));
      std::memset(dst.data() + done, 0, n);
      zeros_left_ -= n;
      done += n;
    } else {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, literals_left_));
      std::memcpy(dst.data() + done, streams_[kDiffBytes].data() + at_[kDiffBytes], n);
      at_[kDiffBytes] += n;
      literals_left_ -= n;
      done += n;
    }
  }
  left_ -= done;
  return done;
}

IoResult<std::size_t> StreamJoin::read(MutableByteSpan dst) {
  while (!dst.empty()) {
    switch (part_) {
      case Part::kEnd:
        return std::size_t{0};
      case Part::kControl:
        if (block_at_ < block_.size()) {
          const std::size_t n = std::min(dst.size(), block_.size() - block_at_);
          std::memcpy(dst.data(), block_.data() + block_at_, n);
          block_at_ += n;
          return n;
        }
        part_ = Part::kDiff;
        continue;
      case Part::kDiff:
        if (left_ == 0) {
          part_ = Part::kExtra;
          left_ = extra_len_;
          continue;
        }
        return read_diff(dst);
      case Part::kExtra: {
        if (left_ == 0) {
          BD_TRY(next_entry());
          continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), left_));
        std::memcpy(dst.data(), streams_[kExtraBytes].data() + at_[kExtraBytes], n);
        at_[kExtraBytes] += n;
        left_ -= n;
        return n;
      }
    }
  }
  return std::size_t{0};
}

}  // namespace bindelta
