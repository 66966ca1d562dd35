#include "diff/segment_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/memory.h"
#include "common/platform.h"

namespace bindelta {

namespace {

// The first error of the reads; the bytes of a failed read are zeros, and
// the segment's stream is given up for the error when its walk ends.
struct ReadStatus {
  std::optional<IoError> error;
  void take(IoResult<> result) {
    if (!result && !error) error = std::move(result).error();
  }
};

class OldCache {
 public:
  OldCache(PositionedInput& input, ReadStatus& status) : input_(input), status_(status), size_(input.size()) {}
  bool make() {
    data_ = try_make_array<std::uint8_t>(kPages * kPage);
    pages_ = try_make_array<std::uint64_t>(kPages, kZeroed);
    return data_ != nullptr && pages_ != nullptr;
  }

  // old[pos .. pos + len) in place when it lies in one page, else null.
  const std::uint8_t* within_page(std::uint64_t pos, std::uint64_t len) {
    const std::uint64_t in_page = pos % kPage;
    if (in_page + len > kPage) return nullptr;
    return page_data(pos / kPage) + in_page;
  }

  // Copies old[pos .. pos + len) to dst (within the file).
  void copy(std::uint64_t pos, std::uint8_t* dst, std::uint64_t len) {
    while (len != 0) {
      const std::uint64_t page = pos / kPage;
      const std::uint64_t in_page = pos % kPage;
      const std::uint64_t n = std::min(len, kPage - in_page);
      std::memcpy(dst, page_data(page) + in_page, n);
      pos += n;
      dst += n;
      len -= n;
    }
  }

 private:
  const std::uint8_t* page_data(std::uint64_t page) {
    const std::uint64_t place = page % kPages;
    std::uint8_t* data = &data_[place * kPage];
    if (pages_[place] != page + 1) [[unlikely]] {
      load(page, place, data);
    }
    return data;
  }

  [[gnu::noinline]] void load(std::uint64_t page, std::uint64_t place, std::uint8_t* data) {
    const std::uint64_t from = page * kPage;
    const std::uint64_t n = std::min(kPage, size_ - from);
    auto read = input_.read_at(from, {data, n});
    if (!read) std::memset(data, 0, n);
    status_.take(std::move(read));
    pages_[place] = page + 1;
  }

  PositionedInput& input_;
  ReadStatus& status_;
  std::uint64_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::unique_ptr<std::uint64_t[]> pages_;  // the page held + 1, 0 for none
};

// One segment of the new file and the bytes after it that the lookups near
// its end read: new[base_ .. base_ + kWindow) at most, read at once.
class SegmentWindow {
 public:
  SegmentWindow(PositionedInput& input, ReadStatus& status) : input_(input), status_(status) {}
  bool make() {
    buf_ = try_make_array<std::uint8_t>(kWindow);
    return buf_ != nullptr;
  }
  const std::uint8_t* at(std::uint64_t pos) const { return &buf_[pos - base_]; }

  // Reads new[from .. to), to - from at most kWindow.
  void load(std::uint64_t from, std::uint64_t to) {
    base_ = from;
    auto read = input_.read_at(from, {&buf_[0], to - from});
    if (!read) std::memset(&buf_[0], 0, to - from);
    status_.take(std::move(read));
  }

 private:
  PositionedInput& input_;
  ReadStatus& status_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint64_t base_ = 0;
};

// The number of leading bytes of a[0 .. len) and b[0 .. len) that agree.
std::uint64_t agreeing(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t len) {
  std::uint64_t i = 0;
  while (len - i >= 64 && std::memcmp(a + i, b + i, 64) == 0) i += 64;
  for (; len - i >= 8; i += 8) {
    const std::uint64_t diff = load_le64(a + i) ^ load_le64(b + i);
    if (diff != 0) return i + static_cast<std::uint64_t>(std::countr_zero(diff)) / 8;
  }
  while (i < len && a[i] == b[i]) ++i;
  return i;
}

// The walk of one segment, with a cache of the old file and the segment's
// bytes of its own.
class Walk final : public SegmentSearch {
 public:
  explicit Walk(const SearchShared& shared)
      : shared_(shared), old_(shared.old_input, status_), new_(shared.new_input, status_) {}
  bool make() { return old_.make() && new_.make(); }

  void search(std::uint64_t start, std::uint64_t end, Fragment& out) override {
    out_ = &out;
    out.size = out.last = 0;
    out.first_old = 0;
    out.error.reset();
    start_ = start;
    end_ = end;
    ds_ = de_ = start;
    dos_ = 0;
    delta_ = 0;
    entries_ = 0;
    overflow_ = false;
    new_.load(start, std::min(shared_.new_size, end + shared_.block + kAhead));
    walk();
    out.end_old = old_at_diff_end();
    if (status_.error) {
      out.error = std::move(status_.error);
      status_.error.reset();
    } else if (overflow_) {
      out.error = IoError(IoErrorKind::OutOfMemory);
    }
  }

 private:
  void walk() {
    const std::uint64_t block = shared_.block;
    const std::uint64_t n = shared_.new_size;
    const BlockTable& table = shared_.table;
    std::uint64_t p = start_;
    // Rolling hashes of new[x .. x + block) for x in [p, ahead), each at
    // ring[x % kAhead].
    std::uint64_t ring[kAhead];
    std::uint64_t ahead = 0;  // hashes are known below this position
    while (p < end_) {
      std::uint64_t match_old = 0;
      const bool resumed = resumes(p, match_old);
      bool found = resumed;
      if (!found && p + block <= n) {
        if (ahead <= p) {
          // Hashes of eight positions from scratch, the rest rolled from them.
          for (ahead = p; ahead < p + 8 && ahead + block <= n; ++ahead) {
            ring[ahead % kAhead] = block_hash(new_.at(ahead), block);
          }
        }
        while (ahead < p + kAhead && ahead + block <= n) {
          const std::uint64_t h = roll8(ring[(ahead - 8) % kAhead], new_.at(ahead - 8), block, shared_.top_power);
          ring[ahead % kAhead] = h;
          prefetch(table.at(probe_of(h, table.slots()).slot));
          ++ahead;
        }
        found = table.find(ring[p % kAhead], [&](std::uint64_t b) {
          if (!old_equal(b * block, p, block)) return false;
          // A short match is as likely chance as copy (text repeats its
          // words): it must run on to kMinMatch bytes.
          if (block < kMinMatch) {
            const std::uint64_t more = kMinMatch - block;
            if (b * block + kMinMatch > shared_.old_size || p + kMinMatch > n) return false;
            if (!old_equal(b * block + block, p + block, more)) return false;
          }
          match_old = b * block;
          return true;
        });
      }
      if (!found) {
        ++p;
        continue;
      }
      ahead = 0;
      if (resumed && static_cast<std::int64_t>(dos_) - static_cast<std::int64_t>(ds_) == delta_) {
        // The pending diff run goes on under its own offset: the bytes
        // between become diff bytes.
        p = extend_forward(p, match_old);
        de_ = p;
        continue;
      }
      // The match new[p ..] = old[match_old ..], grown backward into the
      // extra run and forward as far as it pays.
      const std::uint64_t back = extend_back(p, match_old, std::min(p - de_, match_old));
      write_entry(p - back, match_old - back);
      ds_ = de_ = p - back;
      dos_ = match_old - back;
      delta_ = static_cast<std::int64_t>(match_old) - static_cast<std::int64_t>(p);
      p = extend_forward(p, match_old);
      de_ = p;
    }
    write_entry(end_, old_at_diff_end());
  }

  std::uint64_t old_at_diff_end() const { return dos_ + (de_ - ds_); }

  // Whether new[p .. p + kResume) agrees with the old data under the last
  // match's offset; its old position in `old_pos`.
  bool resumes(std::uint64_t p, std::uint64_t& old_pos) {
    const std::int64_t q = static_cast<std::int64_t>(p) + delta_;
    if (q < 0 || static_cast<std::uint64_t>(q) + kResume > shared_.old_size || p + kResume > shared_.new_size) {
      return false;
    }
    if (!old_equal(static_cast<std::uint64_t>(q), p, kResume)) return false;
    old_pos = static_cast<std::uint64_t>(q);
    return true;
  }

  // Whether old[old_pos .. + len) equals new[new_pos .. + len) (present).
  bool old_equal(std::uint64_t old_pos, std::uint64_t new_pos, std::uint64_t len) {
    if (const std::uint8_t* in_place = old_.within_page(old_pos, len)) {
      const std::uint8_t* other = new_.at(new_pos);
      // Most tries differ in their first word.
      if (len >= 8 && load_le64(in_place) != load_le64(other)) return false;
      return std::memcmp(in_place, other, len) == 0;
    }
    for (std::uint64_t done = 0; done < len;) {
      const std::uint64_t n = std::min(kCompare, len - done);
      old_.copy(old_pos + done, compare_, n);
      if (std::memcmp(compare_, new_.at(new_pos + done), n) != 0) return false;
      done += n;
    }
    return true;
  }

  // How many bytes before new[p] and old[q] (at most `limit`) to take into
  // the match: where the score of agreeing minus differing bytes, counted
  // backward, is highest.
  std::uint64_t extend_back(std::uint64_t p, std::uint64_t q, std::uint64_t limit) {
    std::int64_t score = 0, best = 0;
    std::uint64_t best_len = 0;
    for (std::uint64_t i = 0; i < limit;) {
      const std::uint64_t n = std::min(kCompare, limit - i);
      old_.copy(q - i - n, compare_, n);
      const std::uint8_t* a = new_.at(p - i - n);
      for (std::uint64_t j = n; j-- > 0;) {
        score += a[j] == compare_[j] ? 1 : -1;
        if (score > best) {
          best = score;
          best_len = i + (n - j);
        } else if (score < best - kGiveUp) {
          return best_len;
        }
      }
      i += n;
    }
    return best_len;
  }

  // Extends the match at new[p], old[q] forward, to the segment's end at
  // most; the end of its diff run.
  std::uint64_t extend_forward(std::uint64_t p, std::uint64_t q) {
    const std::uint64_t limit = std::min(end_ - p, shared_.old_size - q);
    std::int64_t score = 0, best = 0;
    std::uint64_t best_len = 0;
    for (std::uint64_t i = 0; i < limit;) {
      const std::uint64_t n = std::min(kCompare, limit - i);
      const std::uint8_t* o = old_.within_page(q + i, n);
      if (o == nullptr) {
        old_.copy(q + i, compare_, n);
        o = compare_;
      }
      const std::uint8_t* a = new_.at(p + i);
      // Most of a long match agrees over whole chunks.
      if (std::memcmp(a, o, n) == 0) {
        score += static_cast<std::int64_t>(n);
        if (score > best) {
          best = score;
          best_len = i + n;
        }
        i += n;
        continue;
      }
      for (std::uint64_t j = 0; j < n;) {
        const std::uint64_t same = agreeing(a + j, o + j, n - j);
        j += same;
        score += static_cast<std::int64_t>(same);
        if (score > best) {
          best = score;
          best_len = i + j;
        }
        if (j == n) break;
        ++j;
        if (--score < best - kGiveUp) return p + best_len;
      }
      i += n;
    }
    return p + best_len;
  }

  // Appends the pending entry, its extra run up to `extra_end`, seeking to
  // `next_old`. A segment after the first starts at the old position its
  // first entry needs, so an empty first entry is left out.
  void write_entry(std::uint64_t extra_end, std::uint64_t next_old) {
    Fragment& out = *out_;
    const std::uint64_t diff_len = de_ - ds_;
    const std::uint64_t extra_len = extra_end - de_;
    if (entries_ == 0 && start_ != 0 && diff_len == 0 && extra_len == 0) return;
    if (out.size + kControlEntrySize + diff_len + extra_len > kFragment) {
      overflow_ = true;
      return;
    }
    const std::int64_t seek = static_cast<std::int64_t>(next_old) - static_cast<std::int64_t>(old_at_diff_end());
    out.last = out.size;
    out.last_entry =
        ControlEntry{static_cast<std::int64_t>(diff_len), static_cast<std::int64_t>(extra_len), seek};
    if (entries_ == 0) {
      out.first_old = dos_;
      out.first_entry = out.last_entry;
    }
    ++entries_;
    const ControlBlock control = encode_control(out.last_entry);
    std::memcpy(&out.bytes[out.size], control.data(), control.size());
    out.size += control.size();
    // A page of the old file's cache at a time, read where it lies.
    for (std::uint64_t at = 0; at < diff_len;) {
      const std::uint64_t old_pos = dos_ + at;
      const std::uint64_t m = std::min(diff_len - at, kPage - old_pos % kPage);
      std::uint8_t* __restrict diff = &out.bytes[out.size + at];
      const std::uint8_t* __restrict a = new_.at(ds_ + at);
      const std::uint8_t* __restrict o = old_.within_page(old_pos, m);
      for (std::uint64_t i = 0; i < m; ++i) diff[i] = static_cast<std::uint8_t>(a[i] - o[i]);
      at += m;
    }
    out.size += diff_len;
    if (extra_len != 0) std::memcpy(&out.bytes[out.size], new_.at(de_), extra_len);
    out.size += extra_len;
  }

  const SearchShared& shared_;
  ReadStatus status_;
  OldCache old_;
  SegmentWindow new_;
  Fragment* out_ = nullptr;
  std::uint64_t start_ = 0, end_ = 0;  // the segment
  // The pending entry: its diff run new[ds_ .. de_) over old[dos_ ..), then
  // its extra run new[de_ .. p) up to the walk's position p.
  std::uint64_t ds_ = 0, de_ = 0, dos_ = 0;
  // The old offset of the last match: old position - new position.
  std::int64_t delta_ = 0;
  std::uint64_t entries_ = 0;
  bool overflow_ = false;
  std::uint8_t compare_[kCompare];
};

}  // namespace

std::unique_ptr<SegmentSearch> SegmentSearch::make(const SearchShared& shared) {
  std::unique_ptr<Walk> walk;
  if (!without_bad_alloc([&] { walk = std::make_unique<Walk>(shared); }) || !walk->make()) return nullptr;
  return walk;
}

}  // namespace bindelta
