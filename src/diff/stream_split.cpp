#include "diff/stream_split.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/platform.h"

namespace bindelta {

namespace {

// New bytes are made from diff bytes (and back) this many at a time.
constexpr std::size_t kRebuildPiece = std::size_t{1} << 16;

}  // namespace

StreamSplitter::StreamSplitter(ByteSpan old_data, SplitOptions options)
    : old_data_(old_data), options_(options), ranges_(options.read_back && options.merge_gap == 0) {}

IoResult<> StreamSplitter::write_all(ByteSpan data) {
  try {
    return take(data);
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
}

void StreamSplitter::put_literal(std::uint8_t byte) {
  std::vector<std::uint8_t>& literals = streams_[kDiffBytes];
  if (run_literals_ == 0) {
    run_zeros_ += trailing_zeros_;
  } else if (trailing_zeros_ < options_.join_zeros) {
    literals.insert(literals.end(), static_cast<std::size_t>(trailing_zeros_), std::uint8_t{0});
    run_literals_ += trailing_zeros_;
  } else {
    put_uvarint(streams_[kDiffRuns], run_zeros_);
    put_uvarint(streams_[kDiffRuns], run_literals_);
    run_zeros_ = trailing_zeros_;
    run_literals_ = 0;
  }
  trailing_zeros_ = 0;
  literals.push_back(byte);
  ++run_literals_;
}

// The diff bytes to their streams: the zero-run coding, and as they are
// where kept.
void StreamSplitter::code_diff(ByteSpan diff) {
  if (options_.keep_raw_diff) raw_diff_.insert(raw_diff_.end(), diff.begin(), diff.end());
  const std::uint8_t* bytes = diff.data();
  for (std::size_t i = 0; i < diff.size();) {
    // Most diff bytes are zeros: eight at a time where they are.
    if (diff.size() - i >= 8 && load_le64(bytes + i) == 0) {
      trailing_zeros_ += 8;
      i += 8;
      continue;
    }
    if (bytes[i] == 0) {
      ++trailing_zeros_;
    } else {
      put_literal(bytes[i]);
    }
    ++i;
  }
}

void StreamSplitter::put_diff(ByteSpan diff) {
  if (!ranges_) code_diff(diff);
  diff_size_ += diff.size();
  out_diff_len_ += diff.size();
}

void StreamSplitter::put_extra(ByteSpan bytes) {
  if (ranges_) {
    extra_size_ += bytes.size();
  } else {
    streams_[kExtraBytes].insert(streams_[kExtraBytes].end(), bytes.begin(), bytes.end());
  }
}

void StreamSplitter::take_diff(ByteSpan diff) {
  for (std::size_t at = 0; at < diff.size();) {
    const ByteSpan part = diff.subspan(at, std::min(kRebuildPiece, diff.size() - at));
    rebuilt_.resize(part.size());
    const std::uint8_t* old = old_data_.data() + old_pos_;
    for (std::size_t i = 0; i < part.size(); ++i) rebuilt_[i] = static_cast<std::uint8_t>(part[i] + old[i]);
    hash_.update(rebuilt_);
    if (diff_as_extra_) {
      put_extra(rebuilt_);
    } else {
      put_diff(part);
      out_old_end_ = old_pos_ + part.size();
    }
    old_pos_ += part.size();
    at += part.size();
  }
}

// The open entry's control fields, once no later entry folds into it; the
// next entry's diff run starts at `next` in the old data.
void StreamSplitter::put_entry(std::uint64_t next) {
  if (!open_) return;
  put_uvarint(streams_[kDiffLens], out_diff_len_);
  put_uvarint(streams_[kExtraLens], extra_size() - out_extra_start_);
  put_uvarint(streams_[kSeeks], zigzag(static_cast<std::int64_t>(next - out_old_end_)));
  ++entries_;
  open_ = false;
}

// An entry of the search begins at old_pos_: it folds into the open entry
// or opens one of its own.
void StreamSplitter::start_entry(const DecodedControl& entry) {
  diff_as_extra_ = false;
  if (open_ && options_.merge) {
    const std::uint64_t extra = extra_size() - out_extra_start_;
    if (old_pos_ == out_old_end_ + extra && extra <= options_.merge_gap) {
      // Along the same diagonal: the extra bytes become diff bytes against
      // the old bytes between the two runs (none without a merge gap, the
      // only way with ranges).
      if (extra > 0) {
        std::vector<std::uint8_t>& bytes = streams_[kExtraBytes];
        const std::uint8_t* old = old_data_.data() + out_old_end_;
        for (std::size_t i = out_extra_start_; i < bytes.size(); ++i) {
          bytes[i] = static_cast<std::uint8_t>(bytes[i] - old[i - out_extra_start_]);
        }
        put_diff(ByteSpan(bytes).subspan(out_extra_start_));
        bytes.resize(out_extra_start_);
      }
      out_old_end_ = old_pos_;
      return;
    }
    if (entry.diff_len == 0 || (entry.diff_len <= options_.merge_short && extra_compresses())) {
      diff_as_extra_ = true;
      return;
    }
  }
  open_entry(old_pos_);
}

void StreamSplitter::open_entry(std::uint64_t start) {
  put_entry(start);
  open_ = true;
  out_diff_len_ = 0;
  out_old_end_ = start;
  out_extra_start_ = extra_size();
}

// Whether the extra bytes so far look compressible: their byte entropy at
// most options_.merge_bits bits a byte. Folding unchanged old bytes into
// extra bytes that do not compress costs about a byte for each.
bool StreamSplitter::extra_compresses() const {
  if (extra_seen_ == 0) return false;
  const double total = static_cast<double>(extra_seen_);
  double sum = 0;
  for (const std::uint64_t count : extra_counts_) {
    if (count != 0) sum += static_cast<double>(count) * std::log2(static_cast<double>(count));
  }
  return std::log2(total) - sum / total <= options_.merge_bits;
}

void StreamSplitter::close_runs() {
  if (run_literals_ > 0) {
    put_uvarint(streams_[kDiffRuns], run_zeros_);
    put_uvarint(streams_[kDiffRuns], run_literals_);
    run_zeros_ = 0;
    run_literals_ = 0;
  }
  const std::uint64_t zeros = run_zeros_ + trailing_zeros_;
  if (zeros > 0) {
    put_uvarint(streams_[kDiffRuns], zeros);
    put_uvarint(streams_[kDiffRuns], 0);
  }
  run_zeros_ = 0;
  trailing_zeros_ = 0;
}

IoResult<> StreamSplitter::take(ByteSpan data) {
  while (!data.empty()) {
    if (part_ == Part::kControl) {
      const std::size_t n = std::min(data.size(), block_.size() - block_have_);
      std::copy_n(data.begin(), n, block_.begin() + block_have_);
      block_have_ += n;
      data = data.subspan(n);
      if (block_have_ < block_.size()) break;
      block_have_ = 0;
      const DecodedControl entry = decode_control(block_);
      if (old_pos_ > old_data_.size() || entry.diff_len > old_data_.size() - old_pos_ ||
          entry.extra_len > INT64_MAX) {
        return IoError(IoErrorKind::InvalidData);
      }
      start_entry(entry);
      new_size_ += entry.diff_len + entry.extra_len;
      left_ = entry.diff_len;
      extra_len_ = entry.extra_len;
      seek_ = entry.seek;
      part_ = Part::kDiff;
    } else {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), left_));
      if (part_ == Part::kDiff) {
        take_diff(data.first(n));
      } else {
        put_extra(data.first(n));
        for (const std::uint8_t byte : data.first(n)) ++extra_counts_[byte];
        extra_seen_ += n;
        hash_.update(data.first(n));
      }
      data = data.subspan(n);
      left_ -= n;
    }
    // Runs that are done hand on to the next part of the entry, or the next
    // entry; empty runs pass at once.
    while (part_ != Part::kControl && left_ == 0) {
      if (part_ == Part::kDiff) {
        part_ = Part::kExtra;
        left_ = extra_len_;
      } else {
        const std::int64_t next = static_cast<std::int64_t>(old_pos_) + seek_;
        if (next < 0) return IoError(IoErrorKind::InvalidData);
        old_pos_ = static_cast<std::uint64_t>(next);
        part_ = Part::kControl;
      }
    }
  }
  return ok();
}

IoResult<> StreamSplitter::finish() {
  if (part_ != Part::kControl || block_have_ != 0) return IoError(IoErrorKind::UnexpectedEof);
  try {
    put_entry(old_pos_);
    // A patch has at least one entry (its first stream is never empty).
    if (entries_ == 0) open_entry(old_pos_);
    put_entry(old_pos_);
    close_runs();
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  new_hash_ = hash_.finish();
  return ok();
}

// The entries' runs follow each other in the new data: each entry's diff
// run against the old data from where the previous entry's seek left it,
// then its extra run. They are read in that order and checked together
// against the digest the search took.
IoResult<bool> StreamSplitter::read_back(PositionedSource& new_data) {
  if (!ranges_) return true;
  ranges_ = false;
  const ByteSpan diff_lens = streams_[kDiffLens];
  const ByteSpan extra_lens = streams_[kExtraLens];
  const ByteSpan seeks = streams_[kSeeks];
  std::size_t at_diff = 0, at_extra = 0, at_seek = 0;
  std::uint64_t old_pos = 0, new_pos = 0;
  FileDigest check(DigestKind::kSha256Tree);
  // Hands the `length` new bytes from new_pos on to `take`, piece by piece;
  // false when the new data ends first.
  const auto read = [&](std::uint64_t length, auto take) -> IoResult<bool> {
    if (new_pos > new_data.size() || length > new_data.size() - new_pos) return false;
    for (const std::uint64_t end = new_pos + length; new_pos < end;) {
      BD_ASSIGN(ByteSpan piece,
                new_data.view(new_pos, static_cast<std::size_t>(std::min<std::uint64_t>(end - new_pos, kRebuildPiece))));
      if (piece.empty()) return false;
      piece = piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - new_pos)));
      check.update(piece);
      take(piece);
      new_pos += piece.size();
    }
    return true;
  };
  const auto diff_piece = [&](ByteSpan piece) {
    rebuilt_.resize(piece.size());
    const std::uint8_t* old = old_data_.data() + old_pos;
    for (std::size_t i = 0; i < piece.size(); ++i) rebuilt_[i] = static_cast<std::uint8_t>(piece[i] - old[i]);
    code_diff(rebuilt_);
    old_pos += piece.size();
  };
  std::vector<std::uint8_t>& extra = streams_[kExtraBytes];
  const auto extra_piece = [&](ByteSpan piece) { extra.insert(extra.end(), piece.begin(), piece.end()); };
  try {
    extra.reserve(static_cast<std::size_t>(extra_size_));
    for (std::uint64_t e = 0; e < entries_; ++e) {
      const auto diff_len = get_uvarint(diff_lens, at_diff);
      const auto extra_len = get_uvarint(extra_lens, at_extra);
      const auto seek = get_uvarint(seeks, at_seek);
      if (!diff_len || !extra_len || !seek || old_pos > old_data_.size() || *diff_len > old_data_.size() - old_pos) {
        return IoError(IoErrorKind::InvalidData);
      }
      BD_ASSIGN(const bool diff_whole, read(*diff_len, diff_piece));
      if (!diff_whole) return false;
      BD_ASSIGN(const bool extra_whole, read(*extra_len, extra_piece));
      if (!extra_whole) return false;
      old_pos += static_cast<std::uint64_t>(unzigzag(*seek));
    }
    close_runs();
    std::vector<std::uint8_t>().swap(rebuilt_);
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  return new_pos == new_size_ && check.finish() == new_hash_;
}

}  // namespace bindelta
