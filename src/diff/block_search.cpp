#include "diff/block_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "common/patch_stream.h"
#include "common/platform.h"
#include "common/work_team.h"

namespace bindelta {

IoResult<> MemoryInput::read_at(std::uint64_t offset, MutableByteSpan dst) {
  if (offset > data_.size() || dst.size() > data_.size() - offset) return IoError(IoErrorKind::UnexpectedEof);
  if (!dst.empty()) std::memcpy(dst.data(), data_.data() + offset, dst.size());
  return ok();
}

namespace {

// Slots of the table per block: half of them stay empty, so that a probe
// ends after one or two slots.
constexpr std::uint64_t kSlotsPerBlock = 2;
constexpr std::uint64_t kMaxBlocks = (std::uint64_t{1} << 32) - 2;

// The old file's cache: kPages pages of kPage bytes, each page of the file
// in one place (its number modulo kPages). Each searching thread has one.
constexpr std::uint64_t kSegment = kBlockSearchSegment;
constexpr std::uint64_t kPage = std::uint64_t{1} << 16;
constexpr std::uint64_t kPages = 16;
// The hashing reads the old file this many bytes at a time on each thread.
constexpr std::uint64_t kHashRead = std::uint64_t{2} << 20;
// Bytes compared at a time.
constexpr std::uint64_t kCompare = 4096;
// An extension ends once its score is this far below its best.
constexpr std::int64_t kGiveUp = 64;
// The bytes that must agree for a match under the previous old offset, and
// for one anywhere else.
constexpr std::uint64_t kResume = 16;
constexpr std::uint64_t kMinMatch = 24;
// Hashes are computed this many positions ahead, their slots fetched.
constexpr std::uint64_t kAhead = 32;
// A segment's bytes and what the lookups near its end read past it.
constexpr std::uint64_t kWindow = kSegment + kMaxSearchBlock + kAhead;
// A segment's stream: its new bytes, each a diff or an extra byte, and a
// control block an entry. Every match but a segment's last covers at least
// kResume new bytes, and an entry is written before each match and one at
// the end, so the entries are at most kSegment / kResume + 3.
constexpr std::uint64_t kFragment = kSegment + kControlEntrySize * (kSegment / kResume + 3);
// The most bytes of the entry held back at a seam: an entry that runs
// across seams is written every kHeld bytes at least.
constexpr std::uint64_t kHeld = std::uint64_t{1} << 20;
// Segments handed out at a time: the helpers search the next ones while
// this thread writes those before.
constexpr std::size_t kSegmentsPerRound = 8;

constexpr std::uint64_t kHashBuffers = kMaxBlockSearchThreads * (kHashRead + kHashRead / kMinSearchBlock * 8);
constexpr std::uint64_t kSearchBuffers = kMaxBlockSearchThreads * (kPages * kPage + kPages * 8 + kWindow + kCompare) +
                                         2 * kSegmentsPerRound * kFragment + kHeld;
// The hashing's buffers are let go before the walk's are made.
static_assert(kHashBuffers <= kBlockSearchBuffers && kSearchBuffers <= kBlockSearchBuffers);
static_assert(kMinMatch <= kMinSearchBlock + kAhead);  // within what the walk reaches
static_assert(kResume <= kMinMatch);
static_assert(kSegment <= kHeld);  // a segment's last entry is held whole

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t power(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = 1;
  for (; exponent != 0; exponent >>= 1, base *= base) {
    if ((exponent & 1) != 0) result *= base;
  }
  return result;
}

// The hash of b[0 .. len): the sum of w(8 j) * kMul^(len / 8 - 1 - j) over
// the len / 8 little-endian words w at b + 8 j, modulo 2^64 (len a multiple
// of 8). Words rather than bytes make the hashing of the old file cheap; the
// walk still has a hash at every position, moving each from the one 8
// bytes before (roll8). Four lanes that do not wait for each other where
// the words come in fours.
std::uint64_t block_hash(const std::uint8_t* b, std::uint64_t len) {
  const std::uint64_t words = len / 8;
  if (words % 4 != 0) {
    std::uint64_t h = 0;
    for (std::uint64_t j = 0; j < words; ++j) h = h * kMul + load_le64(b + 8 * j);
    return h;
  }
  constexpr std::uint64_t kMul2 = kMul * kMul, kMul3 = kMul2 * kMul, kMul4 = kMul2 * kMul2;
  std::uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0;
  for (std::uint64_t j = 0; j < words; j += 4) {
    h0 = h0 * kMul4 + load_le64(b + 8 * j);
    h1 = h1 * kMul4 + load_le64(b + 8 * j + 8);
    h2 = h2 * kMul4 + load_le64(b + 8 * j + 16);
    h3 = h3 * kMul4 + load_le64(b + 8 * j + 24);
  }
  return h0 * kMul3 + h1 * kMul2 + h2 * kMul + h3;
}

// The hash at b + 8 from the hash at b, with `top` = kMul^(len / 8).
std::uint64_t roll8(std::uint64_t hash, const std::uint8_t* b, std::uint64_t len, std::uint64_t top) {
  return hash * kMul - load_le64(b) * top + load_le64(b + len);
}

// Where a hash goes in the table, and the 32 bits kept of it there.
struct Probe {
  std::uint64_t slot;
  std::uint32_t tag;
};

__extension__ using Wide = unsigned __int128;

Probe probe_of(std::uint64_t hash, std::uint64_t slots) {
  std::uint64_t mixed = (hash ^ (hash >> 31)) * 0xD6E8FEB86659FD93ull;
  mixed ^= mixed >> 32;
  const auto slot = static_cast<std::uint64_t>((static_cast<Wide>(mixed) * slots) >> 64);
  return {slot, static_cast<std::uint32_t>(hash >> 32)};
}

// The table: a slot holds the tag above the block's number + 1; 0 is an
// empty slot. Open addressing, one slot on at a time.
class BlockTable {
 public:
  // Blocks of this size and more are fresh pages of the system's (see
  // LargeBlock::allocate), zero already.
  static constexpr std::size_t kZeroedAbove = std::size_t{16} << 20;

  // Fresh pages, zero until written. Huge pages where the system gives
  // them on request: the walk looks up a slot at random for every position
  // of the new file, and with small pages nearly every lookup of a large
  // table also misses the address translation cache (the walk of a 6 GiB
  // file took 40% less time with them).
  bool make(std::uint64_t blocks) {
    slots_ = std::max<std::uint64_t>(1, blocks * kSlotsPerBlock);
    const std::size_t bytes = slots_ * sizeof(std::uint64_t);
    block_ = LargeBlock::allocate(bytes, LargeBlock::kHugePages);
    table_ = static_cast<std::uint64_t*>(block_.data());
    if (table_ == nullptr) return false;
    // A small block may come from the heap rather than fresh pages.
    if (bytes < kZeroedAbove) std::memset(table_, 0, bytes);
    return true;
  }
  std::uint64_t slots() const { return slots_; }
  const std::uint64_t* at(std::uint64_t slot) const { return &table_[slot]; }

  // Keeps the first block of a tag only: repeated content (zeros) then
  // makes no long chains.
  void insert(std::uint64_t hash, std::uint64_t block) {
    const Probe probe = probe_of(hash, slots_);
    for (std::uint64_t slot = probe.slot;; slot = slot + 1 == slots_ ? 0 : slot + 1) {
      const std::uint64_t entry = table_[slot];
      if (entry == 0) {
        table_[slot] = (std::uint64_t{probe.tag} << 32) | (block + 1);
        return;
      }
      if (static_cast<std::uint32_t>(entry >> 32) == probe.tag) return;
    }
  }

  // Calls `found(block)` for each block of the hash's tag until it returns
  // true; whether one did.
  template <class Found>
  bool find(std::uint64_t hash, Found&& found) const {
    const Probe probe = probe_of(hash, slots_);
    for (std::uint64_t slot = probe.slot;; slot = slot + 1 == slots_ ? 0 : slot + 1) {
      const std::uint64_t entry = table_[slot];
      if (entry == 0) return false;
      if (static_cast<std::uint32_t>(entry >> 32) == probe.tag && found((entry & 0xFFFFFFFFu) - 1)) return true;
    }
  }

 private:
  std::uint64_t slots_ = 0;
  LargeBlock block_;
  std::uint64_t* table_ = nullptr;
};

// The first error of the reads; the bytes of a failed read are zeros, and
// the search stops at its next poll.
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

// The stream of one segment of the new file, made by a searching thread
// and written by the search's own. Its entries' seeks are those between its
// own entries; the last entry's seek is 0 until the next segment's first
// old position is known.
struct Fragment {
  std::unique_ptr<std::uint8_t[]> bytes;  // kFragment bytes
  std::uint64_t size = 0;
  std::uint64_t last = 0;     // where the last entry's control block is
  ControlEntry last_entry{};  // that entry, with seek 0
  ControlEntry first_entry{};  // the first entry, at the start of `bytes`
  std::uint64_t first_old = 0;  // the old position its first entry starts from
  std::uint64_t end_old = 0;    // the old position after its last entry
  std::optional<IoError> error;
};

// What the search of every segment shares, read only while segments are
// searched.
struct SearchShared {
  PositionedInput& old_input;
  PositionedInput& new_input;
  std::uint64_t old_size;
  std::uint64_t new_size;
  std::uint64_t block;
  std::uint64_t top_power;  // kMul^(block / 8), for roll8
  const BlockTable& table;
};

// Searches one segment at a time, with a cache of the old file and the
// segment's bytes of its own; one thread at a time uses it.
//
// The walk of a segment starts afresh at its first byte: no match carries
// over from the segment before, so a match that runs across the boundary is
// found again within a block of it and grown back to the boundary, and
// costs one entry more. A match is grown forward to the segment's end at
// most. The stream of a segment therefore depends on the segment's bounds
// only, never on which thread searched it or when.
class SegmentSearch {
 public:
  explicit SegmentSearch(const SearchShared& shared)
      : shared_(shared), old_(shared.old_input, status_), new_(shared.new_input, status_) {}
  bool make() { return old_.make() && new_.make(); }

  // Makes the stream of new[start .. end) (end - start at most kSegment)
  // in `out`; a read's error or running out of room goes to out.error.
  void search(std::uint64_t start, std::uint64_t end, Fragment& out) {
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

class BlockSearch {
 public:
  BlockSearch(PositionedInput& old_input, PositionedInput& new_input, std::uint64_t block, ByteSink& sink,
              Control* control, unsigned threads)
      : shared_{old_input, new_input, old_input.size(), new_input.size(), block, power(kMul, block / 8), table_},
        sink_(sink), control_(control), threads_(threads) {}

  IoResult<> run() {
    const std::uint64_t blocks = shared_.old_size / shared_.block;
    const std::uint64_t segments = (shared_.new_size + kSegment - 1) / kSegment;
    const std::uint64_t pieces = (blocks + kHashRead / shared_.block - 1) / (kHashRead / shared_.block);
    const auto threads = static_cast<unsigned>(std::clamp<std::uint64_t>(std::max(segments, pieces), 1, threads_));
    std::optional<WorkTeam> team;
    if (!without_bad_alloc([&] { team.emplace(threads); })) return IoError(IoErrorKind::OutOfMemory);
    BD_TRY(hash_old(*team));
    if (control_ != nullptr) control_->begin(kBlockMatchPhase, shared_.new_size);
    BD_TRY(search_new(*team, segments));
    if (control_ != nullptr) control_->complete();
    return ok();
  }

 private:
  // One thread's share of a round: blocks [first, first + count) read and
  // hashed.
  struct HashPiece {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::unique_ptr<std::uint64_t[]> hashes;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    IoResult<> read;
  };

  void hash_piece(HashPiece& piece) {
    const std::uint64_t block = shared_.block;
    piece.read = shared_.old_input.read_at(piece.first * block, {piece.bytes.get(), piece.count * block});
    if (!piece.read) return;
    for (std::uint64_t i = 0; i < piece.count; ++i) piece.hashes[i] = block_hash(&piece.bytes[i * block], block);
  }

  // Reads the old file once and puts every whole block in the table: in
  // rounds, each thread of the team reading and hashing a piece, then this
  // thread inserting the pieces in their order (so that the table, and the
  // patch, are the same however many threads ran).
  IoResult<> hash_old(WorkTeam& team) {
    if (control_ != nullptr) control_->begin(kBlockHashPhase, shared_.old_size);
    const std::uint64_t block = shared_.block;
    const std::uint64_t blocks = shared_.old_size / block;
    if (!table_.make(blocks)) return IoError(IoErrorKind::OutOfMemory);
    const std::uint64_t per_piece = kHashRead / block;
    const unsigned threads = team.size();
    HashPiece pieces[kMaxBlockSearchThreads];
    for (unsigned t = 0; t < threads; ++t) {
      pieces[t].bytes = try_make_array<std::uint8_t>(kHashRead);
      pieces[t].hashes = try_make_array<std::uint64_t>(per_piece);
      if (pieces[t].bytes == nullptr || pieces[t].hashes == nullptr) return IoError(IoErrorKind::OutOfMemory);
    }
    for (std::uint64_t first = 0; first < blocks; first += per_piece * threads) {
      std::size_t used = 0;
      for (; used < threads && first + used * per_piece < blocks; ++used) {
        pieces[used].first = first + used * per_piece;
        pieces[used].count = std::min(per_piece, blocks - pieces[used].first);
      }
      team.run(used, [&](std::size_t t) { hash_piece(pieces[t]); });
      for (std::size_t t = 0; t < used; ++t) {
        HashPiece& piece = pieces[t];
        if (!piece.read) return std::move(piece.read).error();
        // Their slots fetched a batch ahead of the inserts.
        for (std::uint64_t batch = 0; batch < piece.count; batch += kAhead) {
          const std::uint64_t m = std::min(kAhead, piece.count - batch);
          for (std::uint64_t i = 0; i < m; ++i) {
            prefetch_for_write(table_.at(probe_of(piece.hashes[batch + i], table_.slots()).slot));
          }
          for (std::uint64_t i = 0; i < m; ++i) table_.insert(piece.hashes[batch + i], piece.first + batch + i);
          // The first inserts take the table's pages from the system, which
          // may have to gather each huge page first: the progress moves
          // with every batch.
          if (control_ != nullptr) {
            control_->advance((piece.first + batch + m) * block);
            if (control_->poll()) return aborted();
          }
        }
      }
    }
    if (control_ != nullptr) control_->complete();
    return ok();
  }

  // Walks the new file in segments of kSegment bytes, in rounds of
  // kSegmentsPerRound: the team searches one round's segments while this
  // thread, between taking segments of its own, writes the round before's
  // streams in their order, each entry's seek joined to the next segment's.
  IoResult<> search_new(WorkTeam& team, std::uint64_t segments) {
    std::vector<std::unique_ptr<SegmentSearch>> searchers;
    std::vector<SegmentSearch*> idle;
    Fragment rounds[2][kSegmentsPerRound];
    if (!without_bad_alloc([&] {
          for (unsigned t = 0; t < team.size(); ++t) {
            searchers.push_back(std::make_unique<SegmentSearch>(shared_));
            if (!searchers.back()->make()) throw std::bad_alloc();
          }
          idle.reserve(searchers.size());
          for (auto& searcher : searchers) idle.push_back(searcher.get());
        })) {
      return IoError(IoErrorKind::OutOfMemory);
    }
    const std::size_t per_round = std::min<std::uint64_t>(kSegmentsPerRound, segments);
    for (std::size_t set = 0; set < (segments > per_round ? 2 : 1); ++set) {
      for (std::size_t k = 0; k < per_round; ++k) {
        rounds[set][k].bytes = try_make_array<std::uint8_t>(kFragment);
        if (rounds[set][k].bytes == nullptr) return IoError(IoErrorKind::OutOfMemory);
      }
    }
    if (segments != 0) {
      held_ = try_make_array<std::uint8_t>(kHeld);
      if (held_ == nullptr) return IoError(IoErrorKind::OutOfMemory);
    }
    std::mutex idle_mutex;
    std::uint64_t previous_first = 0;
    std::size_t previous_count = 0;
    for (std::uint64_t first = 0, round = 0;; ++round) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(per_round, segments - first));
      Fragment* set = rounds[round % 2];
      const auto part = [&, first, set](std::size_t k) {
        SegmentSearch* searcher;
        {
          std::lock_guard<std::mutex> lock(idle_mutex);
          searcher = idle.back();
          idle.pop_back();
        }
        if (stopped(control_)) {
          set[k].error = aborted();
        } else {
          const std::uint64_t start = (first + k) * kSegment;
          searcher->search(start, std::min(shared_.new_size, start + kSegment), set[k]);
        }
        std::lock_guard<std::mutex> lock(idle_mutex);
        idle.push_back(searcher);
      };
      if (count != 0) team.start(count, part);
      IoResult<> written = previous_count != 0 ? write_round(rounds[(round + 1) % 2], previous_first, previous_count)
                                               : ok();
      if (count != 0) team.finish();
      BD_TRY(std::move(written));
      if (count == 0) break;
      previous_first = first;
      previous_count = count;
      first += count;
    }
    if (segments != 0) BD_TRY(write_held(0));
    return ok();
  }

  // Writes the streams of segments [first, first + count) from `set`; the
  // last entry of each waits in held_ for the next segment's first old
  // position.
  IoResult<> write_round(Fragment* set, std::uint64_t first, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      Fragment& fragment = set[k];
      if (fragment.error) return std::move(*fragment.error);
      std::uint64_t from = 0;
      if (first + k != 0) {
        BD_ASSIGN(from, join(fragment));
      }
      if (from != kTakenWhole) {
        BD_TRY(sink_.write_all({fragment.bytes.get() + from, fragment.last - from}));
        held_entry_ = fragment.last_entry;
        held_end_old_ = fragment.end_old;
        held_size_ = fragment.size - fragment.last - kControlEntrySize;
        std::memcpy(held_.get(), &fragment.bytes[fragment.last + kControlEntrySize], held_size_);
      }
      if (control_ != nullptr) {
        control_->advance(std::min(shared_.new_size, (first + k + 1) * kSegment));
        if (control_->poll()) return aborted();
      }
    }
    return ok();
  }

  static constexpr std::uint64_t kTakenWhole = UINT64_MAX;

  // Joins the entry held back to `fragment`'s first entry. Where the held
  // entry's diff run goes on in the first one's (no extra run between, the
  // same old position), or the first one's extra run in the held one's (the
  // first one has no diff run), the two are written as one, so that a seam
  // costs nothing: while the one entry's bytes fit in held_, it stays held
  // (a fragment of one entry is then taken whole: kTakenWhole). Otherwise
  // the held entry is written, seeking to the fragment's first old position.
  // Returns where the fragment's bytes still to write begin.
  IoResult<std::uint64_t> join(const Fragment& fragment) {
    const std::int64_t gap =
        static_cast<std::int64_t>(fragment.first_old) - static_cast<std::int64_t>(held_end_old_);
    const ControlEntry& held = held_entry_;
    const ControlEntry& next = fragment.first_entry;
    ControlEntry one{};
    const bool diff_goes_on = held.extra_len == 0 && gap == 0;
    if (diff_goes_on) {
      one = {held.diff_len + next.diff_len, next.extra_len, next.seek};
    } else if (next.diff_len == 0) {
      one = {held.diff_len, held.extra_len + next.extra_len, next.seek + gap};
    } else {
      BD_TRY(write_held(gap));
      return 0;
    }
    const auto next_bytes = static_cast<std::uint64_t>(next.diff_len + next.extra_len);
    if (held_size_ + next_bytes > kHeld) {
      BD_TRY(write_held(gap));
      return 0;
    }
    if (fragment.last == 0) {
      // Its one entry joins the held one; the old position after the diff
      // run moves only with a diff run that goes on.
      std::memcpy(&held_[held_size_], &fragment.bytes[kControlEntrySize], next_bytes);
      held_size_ += next_bytes;
      held_entry_ = one;
      if (diff_goes_on) held_end_old_ = fragment.end_old;
      return kTakenWhole;
    }
    BD_TRY(sink_.write_all(encode_control(one)));
    BD_TRY(sink_.write_all({held_.get(), held_size_}));
    return kControlEntrySize;
  }

  // Writes the entry held back, seeking by `seek` after it.
  IoResult<> write_held(std::int64_t seek) {
    held_entry_.seek = seek;
    BD_TRY(sink_.write_all(encode_control(held_entry_)));
    return sink_.write_all({held_.get(), held_size_});
  }

  BlockTable table_;
  SearchShared shared_;
  ByteSink& sink_;
  Control* control_;
  unsigned threads_;
  // The last entry of the last segment written, its bytes after the control
  // block, and the old position after it.
  ControlEntry held_entry_{};
  std::unique_ptr<std::uint8_t[]> held_;
  std::uint64_t held_size_ = 0;
  std::uint64_t held_end_old_ = 0;
};

}  // namespace

std::uint64_t block_search_bytes(std::uint64_t old_size, std::uint64_t block) {
  const std::uint64_t blocks = old_size / block;
  if (blocks > kMaxBlocks) return UINT64_MAX;
  return saturated_sum(std::max<std::uint64_t>(1, blocks * kSlotsPerBlock) * 8, kBlockSearchBuffers);
}

std::optional<std::uint64_t> block_size_for(std::uint64_t old_size, std::uint64_t budget) {
  for (std::uint64_t block = kMinSearchBlock; block <= kMaxSearchBlock; block *= 2) {
    const std::uint64_t need = block_search_bytes(old_size, block);
    if (need != UINT64_MAX && need <= budget) return block;
  }
  return std::nullopt;
}

IoResult<> block_search_diff(PositionedInput& old_input, PositionedInput& new_input, std::uint64_t block,
                             ByteSink& sink, Control* control, unsigned threads) {
  if (!std::has_single_bit(block) || block < kMinSearchBlock || block > kMaxSearchBlock ||
      old_input.size() / block > kMaxBlocks) {
    return IoError(IoErrorKind::InvalidInput, "invalid block size");
  }
  auto search = std::unique_ptr<BlockSearch>();
  if (!without_bad_alloc([&] {
        if (threads == 0) threads = usable_cores();
        search = std::make_unique<BlockSearch>(old_input, new_input, block, sink, control,
                                               std::clamp(threads, 1u, kMaxBlockSearchThreads));
      })) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  return search->run();
}

}  // namespace bindelta
