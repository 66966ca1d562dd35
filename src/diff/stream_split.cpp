#include "diff/stream_split.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace bindelta {

StreamSplitter::StreamSplitter(ByteSpan old_data, SplitOptions options)
    : old_data_(old_data), options_(options), ranges_(options.extra_ranges && options.merge_gap == 0) {}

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

void StreamSplitter::put_diff(ByteSpan diff) {
  if (options_.keep_raw_diff) raw_diff_.insert(raw_diff_.end(), diff.begin(), diff.end());
  diff_size_ += diff.size();
  for (const std::uint8_t byte : diff) {
    if (byte == 0) {
      ++trailing_zeros_;
    } else {
      put_literal(byte);
    }
  }
  out_diff_len_ += diff.size();
}

void StreamSplitter::put_extra(ByteSpan bytes) {
  if (!ranges_) {
    streams_[kExtraBytes].insert(streams_[kExtraBytes].end(), bytes.begin(), bytes.end());
    return;
  }
  if (bytes.empty()) return;
  if (!extra_ranges_.empty() && extra_ranges_.back().first + extra_ranges_.back().second == new_pos_) {
    extra_ranges_.back().second += bytes.size();
  } else {
    extra_ranges_.emplace_back(new_pos_, bytes.size());
  }
  extra_size_ += bytes.size();
  extra_hash_.update(bytes);
}

void StreamSplitter::take_diff(ByteSpan diff) {
  rebuilt_.resize(diff.size());
  const std::uint8_t* old = old_data_.data() + old_pos_;
  for (std::size_t i = 0; i < diff.size(); ++i) rebuilt_[i] = static_cast<std::uint8_t>(diff[i] + old[i]);
  hash_.update(rebuilt_);
  if (diff_as_extra_) {
    put_extra(rebuilt_);
  } else {
    put_diff(diff);
    out_old_end_ = old_pos_ + diff.size();
  }
  old_pos_ += diff.size();
  new_pos_ += diff.size();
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
        new_pos_ += n;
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

IoResult<bool> StreamSplitter::gather_extra(PositionedSource& new_data) {
  if (!ranges_) return true;
  std::vector<std::uint8_t>& bytes = streams_[kExtraBytes];
  try {
    bytes.reserve(static_cast<std::size_t>(extra_size_));
    Sha256 check;
    for (const auto& [start, length] : extra_ranges_) {
      if (start > new_data.size() || length > new_data.size() - start) return false;
      for (std::uint64_t done = 0; done < length;) {
        BD_ASSIGN(ByteSpan piece, new_data.view(start + done, static_cast<std::size_t>(
                                                                  std::min<std::uint64_t>(length - done, SIZE_MAX))));
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        check.update(piece);
        done += piece.size();
      }
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>>().swap(extra_ranges_);
    ranges_ = false;
    return check.finish() == extra_hash_.finish();
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
}

}  // namespace bindelta
