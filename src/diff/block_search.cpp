#include "diff/block_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/memory.h"
#include "common/patch_stream.h"
#include "common/platform.h"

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
// in one place (its number modulo kPages).
constexpr std::uint64_t kPage = std::uint64_t{1} << 16;
constexpr std::uint64_t kPages = 64;
// The new file's window, and the most of it the pending entry may take: its
// diff run and its extra run each up to kRunSpan before they are written.
constexpr std::uint64_t kWindow = std::uint64_t{4} << 20;
constexpr std::uint64_t kRunSpan = std::uint64_t{1} << 20;
// The hashing reads the old file this many bytes at a time on each of up
// to kHashThreads threads (the search's own included).
constexpr std::uint64_t kHashRead = std::uint64_t{2} << 20;
constexpr std::size_t kHashThreads = 3;
// Diff bytes are made and written this many at a time.
constexpr std::uint64_t kDiffPiece = std::uint64_t{1} << 20;
// Bytes compared at a time.
constexpr std::uint64_t kCompare = 4096;
// An extension ends once its score is this far below its best.
constexpr std::int64_t kGiveUp = 64;
// The bytes that must agree for a match under the previous old offset, and
// for one anywhere else.
constexpr std::uint64_t kResume = 16;
constexpr std::uint64_t kMinMatch = 24;
// How often the walk looks at its Control.
constexpr std::uint64_t kPollEvery = std::uint64_t{1} << 20;
// Hashes are computed this many positions ahead, their slots fetched.
constexpr std::uint64_t kAhead = 32;

// The hashing's buffers are let go before the walk's are made.
static_assert(kHashThreads * (kHashRead + kHashRead / kMinSearchBlock * 8) < kBlockSearchBuffers);
static_assert(kPages * kPage + kWindow + kDiffPiece + kCompare < kBlockSearchBuffers);
static_assert(2 * kRunSpan + kMaxSearchBlock + 2 * kCompare + kAhead <= kWindow);
static_assert(kMinMatch <= kMinSearchBlock + kAhead);  // within what the walk reaches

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

  // Fresh pages, zero until written: a table that repeated content leaves
  // mostly empty takes little memory.
  bool make(std::uint64_t blocks) {
    slots_ = std::max<std::uint64_t>(1, blocks * kSlotsPerBlock);
    const std::size_t bytes = slots_ * sizeof(std::uint64_t);
    block_ = LargeBlock::allocate(bytes);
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

// The new file's window: new[base_ .. end_) is in buf_.
class NewWindow {
 public:
  NewWindow(PositionedInput& input, ReadStatus& status) : input_(input), status_(status), size_(input.size()) {}
  bool make() {
    buf_ = try_make_array<std::uint8_t>(kWindow);
    return buf_ != nullptr;
  }
  std::uint64_t size() const { return size_; }
  const std::uint8_t* at(std::uint64_t pos) const { return &buf_[pos - base_]; }

  // Makes new[.. to) present (to clamped to the file), keeping new[keep ..);
  // to - keep is at most kWindow.
  void reach(std::uint64_t to, std::uint64_t keep) {
    if (to <= end_) return;
    fill(std::min(to, size_), keep);
  }

 private:
  [[gnu::noinline]] void fill(std::uint64_t to, std::uint64_t keep) {
    if (to <= end_) return;
    if (to - base_ > kWindow) {
      std::memmove(&buf_[0], &buf_[keep - base_], end_ - keep);
      base_ = keep;
    }
    const std::uint64_t until = std::min(size_, base_ + kWindow);
    auto read = input_.read_at(end_, {&buf_[end_ - base_], until - end_});
    if (!read) std::memset(&buf_[end_ - base_], 0, until - end_);
    status_.take(std::move(read));
    end_ = until;
  }

  PositionedInput& input_;
  ReadStatus& status_;
  std::uint64_t size_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint64_t base_ = 0;
  std::uint64_t end_ = 0;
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

class BlockSearch {
 public:
  BlockSearch(PositionedInput& old_input, PositionedInput& new_input, std::uint64_t block, ByteSink& sink,
              Control* control)
      : old_(old_input, status_), new_(new_input, status_), old_input_(old_input), old_size_(old_input.size()),
        new_size_(new_input.size()), block_(block), sink_(sink), control_(control),
        top_power_(power(kMul, block / 8)) {}

  IoResult<> run() {
    BD_TRY(hash_old());
    if (!old_.make() || !new_.make() || !(diff_buf_ = try_make_array<std::uint8_t>(kDiffPiece))) {
      return IoError(IoErrorKind::OutOfMemory);
    }
    if (control_ != nullptr) control_->begin(kBlockMatchPhase, new_size_);
    BD_TRY(walk());
    if (status_.error) return std::move(*status_.error);
    if (control_ != nullptr) control_->complete();
    return ok();
  }

 private:
  // Reads the old file once and puts every whole block in the table.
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
    piece.read = old_input_.read_at(piece.first * block_, {piece.bytes.get(), piece.count * block_});
    if (!piece.read) return;
    for (std::uint64_t i = 0; i < piece.count; ++i) piece.hashes[i] = block_hash(&piece.bytes[i * block_], block_);
  }

  // Reads the old file once and puts every whole block in the table: in
  // rounds, each of up to kHashThreads threads reading and hashing a piece,
  // then this thread inserting the pieces in their order (so that the
  // table, and the patch, are the same however many threads ran).
  IoResult<> hash_old() {
    if (control_ != nullptr) control_->begin(kBlockHashPhase, old_size_);
    const std::uint64_t blocks = old_size_ / block_;
    if (!table_.make(blocks)) return IoError(IoErrorKind::OutOfMemory);
    const std::uint64_t per_piece = kHashRead / block_;
    HashPiece pieces[kHashThreads];
    for (HashPiece& piece : pieces) {
      piece.bytes = try_make_array<std::uint8_t>(kHashRead);
      piece.hashes = try_make_array<std::uint64_t>(per_piece);
      if (piece.bytes == nullptr || piece.hashes == nullptr) return IoError(IoErrorKind::OutOfMemory);
    }
    for (std::uint64_t first = 0; first < blocks; first += per_piece * kHashThreads) {
      std::size_t used = 0;
      for (; used < kHashThreads && first + used * per_piece < blocks; ++used) {
        pieces[used].first = first + used * per_piece;
        pieces[used].count = std::min(per_piece, blocks - pieces[used].first);
      }
      std::thread helpers[kHashThreads];
      for (std::size_t t = 1; t < used; ++t) {
        try {
          helpers[t] = std::thread([this, &pieces, t] { hash_piece(pieces[t]); });
        } catch (const std::system_error&) {
          hash_piece(pieces[t]);
        }
      }
      hash_piece(pieces[0]);
      for (std::size_t t = 1; t < used; ++t) {
        if (helpers[t].joinable()) helpers[t].join();
      }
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
        }
      }
      if (control_ != nullptr) {
        control_->advance((pieces[used - 1].first + pieces[used - 1].count) * block_);
        if (control_->poll()) return aborted();
      }
    }
    if (control_ != nullptr) control_->complete();
    return ok();
  }

  // The pending entry: its diff run new[ds_ .. de_) over old[dos_ ..), then
  // its extra run new[de_ .. p) up to the walk's position p.
  std::uint64_t ds_ = 0, de_ = 0, dos_ = 0;
  // The old offset of the last match: old position - new position.
  std::int64_t delta_ = 0;
  std::uint64_t next_poll_ = kPollEvery;

  IoResult<> poll_at(std::uint64_t pos) {
    if (pos < next_poll_) return ok();
    next_poll_ = pos + kPollEvery;
    if (status_.error) return std::move(*status_.error);
    if (control_ != nullptr) {
      control_->advance(std::min(ds_, new_size_));
      if (control_->poll()) return aborted();
    }
    return ok();
  }

  IoResult<> walk() {
    std::uint64_t p = 0;
    // Rolling hashes of new[x .. x + block_) for x in [p, ahead), each at
    // ring[x % kAhead].
    std::uint64_t ring[kAhead];
    std::uint64_t ahead = 0;  // hashes are known below this position
    const std::uint64_t n = new_size_;
    while (p < n) {
      BD_TRY(poll_at(p));
      // A long extra run is written as it goes.
      if (p - de_ >= kRunSpan) {
        const std::uint64_t next_old = old_at_diff_end();
        BD_TRY(write_entry(p, next_old));
        ds_ = de_ = p;
        dos_ = next_old;
      }
      new_.reach(p + std::max(block_, kResume) + kAhead, ds_);
      std::uint64_t match_old = 0;
      const bool resumed = resumes(p, match_old);
      bool found = resumed;
      if (!found && p + block_ <= n) {
        if (ahead <= p) {
          // Hashes of eight positions from scratch, the rest rolled from them.
          for (ahead = p; ahead < p + 8 && ahead + block_ <= n; ++ahead) {
            ring[ahead % kAhead] = block_hash(new_.at(ahead), block_);
          }
        }
        while (ahead < p + kAhead && ahead + block_ <= n) {
          const std::uint64_t h = roll8(ring[(ahead - 8) % kAhead], new_.at(ahead - 8), block_, top_power_);
          ring[ahead % kAhead] = h;
          prefetch(table_.at(probe_of(h, table_.slots()).slot));
          ++ahead;
        }
        found = table_.find(ring[p % kAhead], [&](std::uint64_t b) {
          if (!old_equal(b * block_, p, block_)) return false;
          // A short match is as likely chance as copy (text repeats its
          // words): it must run on to kMinMatch bytes.
          if (block_ < kMinMatch) {
            const std::uint64_t more = kMinMatch - block_;
            if (b * block_ + kMinMatch > old_size_ || p + kMinMatch > n) return false;
            if (!old_equal(b * block_ + block_, p + block_, more)) return false;
          }
          match_old = b * block_;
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
        BD_ASSIGN(p, extend_forward(p, match_old));
        de_ = p;
        continue;
      }
      // The match new[p ..] = old[match_old ..], grown backward into the
      // extra run and forward as far as it pays.
      const std::uint64_t back = extend_back(p, match_old, std::min(p - de_, match_old));
      BD_TRY(write_entry(p - back, match_old - back));
      ds_ = de_ = p - back;
      dos_ = match_old - back;
      delta_ = static_cast<std::int64_t>(match_old) - static_cast<std::int64_t>(p);
      BD_ASSIGN(p, extend_forward(p, match_old));
      de_ = p;
    }
    if (n != 0) BD_TRY(write_entry(n, old_at_diff_end()));
    return ok();
  }

  std::uint64_t old_at_diff_end() const { return dos_ + (de_ - ds_); }

  // Whether new[p .. p + kResume) agrees with the old data under the last
  // match's offset; its old position in `old_pos`.
  bool resumes(std::uint64_t p, std::uint64_t& old_pos) {
    const std::int64_t q = static_cast<std::int64_t>(p) + delta_;
    if (q < 0 || static_cast<std::uint64_t>(q) + kResume > old_size_ || p + kResume > new_size_) return false;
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

  // Extends the match at new[p], old[q] forward; the end of its diff run.
  // Diff bytes far enough behind are written on the way.
  IoResult<std::uint64_t> extend_forward(std::uint64_t p, std::uint64_t q) {
    const std::uint64_t limit = std::min(new_size_ - p, old_size_ - q);
    std::int64_t score = 0, best = 0;
    std::uint64_t best_len = 0;
    for (std::uint64_t i = 0; i < limit;) {
      const std::uint64_t n = std::min(kCompare, limit - i);
      if (p + i + n - ds_ > kRunSpan) {
        // What lies before the best end so far is taken for good.
        if (p + best_len > ds_) {
          BD_TRY(write_diff_only(p + best_len));
        }
        if (p + i + n - ds_ > kRunSpan) break;
      }
      BD_TRY(poll_at(p + i));
      new_.reach(p + i + n, ds_);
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

  // Writes the diff run new[ds_ .. end) as an entry of its own, with no
  // extra run and nothing to seek; the pending run then starts at `end`.
  IoResult<> write_diff_only(std::uint64_t end) {
    de_ = end;
    const std::uint64_t next_old = old_at_diff_end();
    BD_TRY(write_entry(end, next_old));
    ds_ = de_ = end;
    dos_ = next_old;
    return ok();
  }

  // Writes the pending entry, its extra run up to `extra_end`, seeking to
  // `next_old`.
  IoResult<> write_entry(std::uint64_t extra_end, std::uint64_t next_old) {
    const std::uint64_t diff_len = de_ - ds_;
    const std::uint64_t extra_len = extra_end - de_;
    const std::int64_t seek = static_cast<std::int64_t>(next_old) - static_cast<std::int64_t>(old_at_diff_end());
    const ControlBlock block = encode_control(
        ControlEntry{static_cast<std::int64_t>(diff_len), static_cast<std::int64_t>(extra_len), seek});
    BD_TRY(sink_.write_all(block));
    for (std::uint64_t done = 0; done < diff_len;) {
      const std::uint64_t n = std::min(kDiffPiece, diff_len - done);
      // A page of the old file's cache at a time, read where it lies.
      for (std::uint64_t at = 0; at < n;) {
        const std::uint64_t old_pos = dos_ + done + at;
        const std::uint64_t m = std::min(n - at, kPage - old_pos % kPage);
        std::uint8_t* __restrict diff = diff_buf_.get() + at;
        const std::uint8_t* __restrict a = new_.at(ds_ + done + at);
        const std::uint8_t* __restrict o = old_.within_page(old_pos, m);
        for (std::uint64_t i = 0; i < m; ++i) diff[i] = static_cast<std::uint8_t>(a[i] - o[i]);
        at += m;
      }
      BD_TRY(sink_.write_all({&diff_buf_[0], n}));
      done += n;
    }
    if (extra_len != 0) BD_TRY(sink_.write_all({new_.at(de_), extra_len}));
    return ok();
  }

  ReadStatus status_;
  OldCache old_;
  NewWindow new_;
  PositionedInput& old_input_;
  std::uint64_t old_size_;
  std::uint64_t new_size_;
  std::uint64_t block_;
  ByteSink& sink_;
  Control* control_;
  std::uint64_t top_power_;  // kMul^(block_ / 8), for roll8
  BlockTable table_;
  std::unique_ptr<std::uint8_t[]> diff_buf_;
  std::uint8_t compare_[kCompare];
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
                             ByteSink& sink, Control* control) {
  if (!std::has_single_bit(block) || block < kMinSearchBlock || block > kMaxSearchBlock ||
      old_input.size() / block > kMaxBlocks) {
    return IoError(IoErrorKind::InvalidInput, "invalid block size");
  }
  auto search = std::unique_ptr<BlockSearch>();
  if (!without_bad_alloc([&] {
        search = std::make_unique<BlockSearch>(old_input, new_input, block, sink, control);
      })) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  return search->run();
}

}  // namespace bindelta
