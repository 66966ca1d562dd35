#include "diff/diff_bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "diff/patch_stream.h"
#include "diff/suffix_sort.h"

namespace bindelta {
namespace {

// dst[i] = (a[i] - b[i]) mod 256. Whole blocks of a fixed width are written
// as inner loops of known length so that the compiler turns them into
// vector code even at its cheapest vectorisation setting.
void subtract_bytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict a,
                    const std::uint8_t* __restrict b, std::size_t len) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; i + kBlock <= len; i += kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j) {
      dst[i + j] = static_cast<std::uint8_t>(a[i + j] - b[i + j]);
    }
  }
  for (; i < len; ++i) dst[i] = static_cast<std::uint8_t>(a[i] - b[i]);
}

// The one buffer diff runs are built in; it only ever grows.
class DiffBuffer {
 public:
  // Room for `len` bytes, or OutOfMemory. The content is not kept.
  IoResult<> reserve(std::size_t len) {
    if (len <= capacity_) return ok();
    const std::size_t capacity = std::max(len, capacity_ * 2);
    try {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    } catch (const std::bad_alloc&) {
      return IoError(IoErrorKind::OutOfMemory, "not enough memory for a diff run of " +
                                                   std::to_string(len) + " bytes");
    }
    capacity_ = capacity;
    return ok();
  }
  std::uint8_t* data() { return data_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

IoError index_out_of_memory(std::size_t old_size) {
  std::string needed;
  if (old_size < std::numeric_limits<std::size_t>::max() / 16) {
    needed = std::to_string(16 * (old_size + 1));
  } else {
    needed = "16 x (" + std::to_string(old_size) + " + 1)";
  }
  return IoError(IoErrorKind::OutOfMemory,
                 "not enough memory to index the old file (" + needed + " bytes needed)");
}

// Everything one call of diff_bytes carries from entry to entry.
class DiffSearch {
 public:
  DiffSearch(ByteSpan old_data, ByteSpan new_data, std::span<const std::int64_t> suffix_array,
             ByteSink& sink)
      : old_data_(old_data),
        new_data_(new_data),
        old_(old_data.data()),
        new_(new_data.data()),
        n_(static_cast<std::int64_t>(old_data.size())),
        m_(static_cast<std::int64_t>(new_data.size())),
        suffix_array_(suffix_array),
        sink_(sink) {}

  IoResult<> run();

 private:
  IoResult<> write_entry();

  // Whether old[old_pos] exists and equals new[new_pos]. Used under the
  // previous entry's offset, where old_pos is never negative (the offset
  // was taken at a new position no later than new_pos) but may be past the
  // end of the old data.
  bool agrees(std::int64_t old_pos, std::int64_t new_pos) const {
    return old_pos < n_ && old_[old_pos] == new_[new_pos];
  }

  ByteSpan old_data_;
  ByteSpan new_data_;
  const std::uint8_t* old_;
  const std::uint8_t* new_;
  std::int64_t n_;
  std::int64_t m_;
  std::span<const std::int64_t> suffix_array_;
  ByteSink& sink_;
  DiffBuffer diff_buffer_;

  std::int64_t scan_ = 0;
  std::int64_t match_pos_ = 0;
  std::int64_t match_len_ = 0;
  std::int64_t last_scan_ = 0;
  std::int64_t last_pos_ = 0;
  std::int64_t last_offset_ = 0;
};

IoResult<> DiffSearch::run() {
  while (scan_ < m_) {
    // old_score counts the new bytes in [scan_, score_end) that already
    // agree with the old data under the previous entry's offset.
    std::int64_t old_score = 0;
    scan_ += match_len_;
    std::int64_t score_end = scan_;
    while (scan_ < m_) {
      const Match match = find_match(suffix_array_, old_data_, new_data_.subspan(scan_));
      match_pos_ = match.pos;
      match_len_ = match.len;
      for (; score_end < scan_ + match_len_; ++score_end) {
        if (agrees(score_end + last_offset_, score_end)) ++old_score;
      }
      // Stop at a match no longer than what the previous offset gives
      // anyway (it needs no new entry), or at one clearly better.
      if ((match_len_ == old_score && match_len_ != 0) || match_len_ > old_score + 8) break;
      if (agrees(scan_ + last_offset_, scan_)) --old_score;
      ++scan_;
    }
    if (match_len_ != old_score || scan_ == m_) BD_TRY(write_entry());
  }
  return ok();
}

IoResult<> DiffSearch::write_entry() {
  // How far the previous match extends forward: the length maximising
  // twice the agreeing bytes minus the length, the shortest on a tie.
  std::int64_t fwd_len = 0;
  {
    std::int64_t s = 0;
    std::int64_t best = 0;
    for (std::int64_t i = 0; last_scan_ + i < scan_ && last_pos_ + i < n_;) {
      if (old_[last_pos_ + i] == new_[last_scan_ + i]) ++s;
      ++i;
      if (2 * s - i > 2 * best - fwd_len) {
        best = s;
        fwd_len = i;
      }
    }
  }

  // How far the new match extends backward, by the same measure.
  std::int64_t back_len = 0;
  if (scan_ < m_) {
    std::int64_t s = 0;
    std::int64_t best = 0;
    for (std::int64_t i = 1; scan_ >= last_scan_ + i && match_pos_ >= i; ++i) {
      if (old_[match_pos_ - i] == new_[scan_ - i]) ++s;
      if (2 * s - i > 2 * best - back_len) {
        best = s;
        back_len = i;
      }
    }
  }

  // Where both extensions claim the same new bytes, cut at the point that
  // favours the forward one most. The running scores are 32-bit and wrap.
  if (last_scan_ + fwd_len > scan_ - back_len) {
    const std::int64_t overlap = (last_scan_ + fwd_len) - (scan_ - back_len);
    std::uint32_t s = 0;
    std::uint32_t best = 0;
    std::int64_t split_len = 0;
    for (std::int64_t i = 0; i < overlap; ++i) {
      const std::uint8_t byte = new_[scan_ - back_len + i];
      if (byte == old_[last_pos_ + fwd_len - overlap + i]) ++s;
      if (byte == old_[match_pos_ - back_len + i]) --s;
      if (static_cast<std::int32_t>(s) > static_cast<std::int32_t>(best)) {
        best = s;
        split_len = i + 1;
      }
    }
    fwd_len += split_len - overlap;
    back_len -= split_len;
  }

  const ControlEntry entry{
      fwd_len,
      (scan_ - back_len) - (last_scan_ + fwd_len),
      (match_pos_ - back_len) - (last_pos_ + fwd_len),
  };
  const auto diff_len = static_cast<std::size_t>(entry.diff_len);
  const auto extra_len = static_cast<std::size_t>(entry.extra_len);

  BD_TRY(diff_buffer_.reserve(diff_len));
  subtract_bytes(diff_buffer_.data(), new_ + last_scan_, old_ + last_pos_, diff_len);

  const ControlBlock control = encode_control(entry);
  BD_TRY(sink_.write_all(control));
  BD_TRY(sink_.write_all(ByteSpan(diff_buffer_.data(), diff_len)));
  BD_TRY(sink_.write_all(new_data_.subspan(static_cast<std::size_t>(last_scan_ + fwd_len), extra_len)));

  last_scan_ = scan_ - back_len;
  last_pos_ = match_pos_ - back_len;
  last_offset_ = match_pos_ - scan_;
  return ok();
}

}  // namespace

std::int64_t common_prefix_len(ByteSpan a, ByteSpan b) {
  const std::size_t len = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < len && a[i] == b[i]) ++i;
  return static_cast<std::int64_t>(i);
}

Match find_match(std::span<const std::int64_t> suffix_array, ByteSpan old_data, ByteSpan query) {
  const auto n = static_cast<std::int64_t>(old_data.size());
  const auto query_len = static_cast<std::int64_t>(query.size());
  std::int64_t b = 0;
  std::int64_t len = n + 1;
  while (len >= 3) {
    const std::int64_t mid = (len - 1) / 2;
    const std::int64_t p = suffix_array[static_cast<std::size_t>(b + mid)];
    const std::int64_t k = std::min(n - p, query_len);
    if (k > 0 && std::memcmp(old_data.data() + p, query.data(), static_cast<std::size_t>(k)) < 0) {
      b += mid;
      len -= mid;
    } else {
      len = mid + 1;
    }
  }
  const std::int64_t first = suffix_array[static_cast<std::size_t>(b)];
  const std::int64_t last = suffix_array[static_cast<std::size_t>(b + len - 1)];
  const std::int64_t x = common_prefix_len(old_data.subspan(static_cast<std::size_t>(first)), query);
  const std::int64_t y = common_prefix_len(old_data.subspan(static_cast<std::size_t>(last)), query);
  if (x > y) return {first, x};
  return {last, y};
}

IoResult<> diff_bytes(ByteSpan old_data, ByteSpan new_data, ByteSink& sink) {
  const std::size_t n = old_data.size();
  // Refuse sizes whose byte count would not even fit in a size_t; below that
  // bound every position also fits in the signed 64-bit arithmetic used here.
  static_assert(std::numeric_limits<std::size_t>::max() / 16 <=
                static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()));
  if (n >= std::numeric_limits<std::size_t>::max() / 16 - 1) return index_out_of_memory(n);
  // Both arrays are freed on every way out with this frame.
  std::vector<std::int64_t> suffix_array;
  std::vector<std::int64_t> group_array;
  try {
    suffix_array.resize(n + 1);
    group_array.resize(n + 1);
  } catch (const std::bad_alloc&) {
    return index_out_of_memory(n);
  } catch (const std::length_error&) {
    return index_out_of_memory(n);
  }
  suffix_sort(old_data, suffix_array, group_array);

  DiffSearch search(old_data, new_data, suffix_array, sink);
  return search.run();
}

}  // namespace bindelta
