// The bounded search's table of the old file's blocks, and the hash it
// keeps of each: a polynomial of the block's 64-bit words that the walk of
// the new file rolls along 8 bytes at a time. Built by one thread, then read
// by several at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/memory.h"
#include "common/platform.h"

namespace bindelta {

// Slots of the table per block: half of them stay empty, so that a probe
// ends after one or two slots.
inline constexpr std::uint64_t kSlotsPerBlock = 2;
inline constexpr std::uint64_t kMaxBlocks = (std::uint64_t{1} << 32) - 2;

inline constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

inline constexpr std::uint64_t hash_power(std::uint64_t base, std::uint64_t exponent) {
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
inline std::uint64_t block_hash(const std::uint8_t* b, std::uint64_t len) {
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
inline std::uint64_t roll8(std::uint64_t hash, const std::uint8_t* b, std::uint64_t len, std::uint64_t top) {
  return hash * kMul - load_le64(b) * top + load_le64(b + len);
}

// Where a hash goes in the table, and the 32 bits kept of it there.
struct SlotProbe {
  std::uint64_t slot;
  std::uint32_t tag;
};

inline SlotProbe probe_of(std::uint64_t hash, std::uint64_t slots) {
  std::uint64_t mixed = (hash ^ (hash >> 31)) * 0xD6E8FEB86659FD93ull;
  mixed ^= mixed >> 32;
  __extension__ using Wide = unsigned __int128;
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
    const SlotProbe probe = probe_of(hash, slots_);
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
    const SlotProbe probe = probe_of(hash, slots_);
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

}  // namespace bindelta
