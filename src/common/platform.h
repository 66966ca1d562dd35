// What differs from one processor to another, in one place: the hint a
// spinning thread gives the core, memory prefetches, and unaligned loads of
// little-endian words. Everything else in the engines is plain C++.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace bindelta {

static_assert(std::endian::native == std::endian::little,
              "the engines read bytes as little-endian words");

// Tells the core that this thread is spinning on a memory location: `pause`
// on x86-64, `yield` on aarch64, nothing where there is no such hint.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Asks for the cache line holding `address`, to be read soon.
inline void prefetch(const void* address) { __builtin_prefetch(address); }

// The 8 bytes at `p` (any alignment) as a little-endian number.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The 8 bytes at `p` as a big-endian number: one that orders like the bytes.
inline std::uint64_t load_be64(const std::uint8_t* p) { return __builtin_bswap64(load_le64(p)); }

}  // namespace bindelta
