// What differs from one processor to another, in one place: the hint a
// spinning thread gives the core, memory prefetches, unaligned loads of
// little-endian words, and the vector comparison of neighbouring bytes.
// Everything else in the engines is plain C++.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Asks for the cache line holding `address`, to be written soon.
inline void prefetch_for_write(const void* address) { __builtin_prefetch(address, 1); }

// The 8 bytes at `p` (any alignment) as a little-endian number.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The 8 bytes at `p` as a big-endian number: one that orders like the bytes.
inline std::uint64_t load_be64(const std::uint8_t* p) { return __builtin_bswap64(load_le64(p)); }

// For i in 0 .. 63, bit i of `less` tells whether t[i] < t[i + 1] and bit i
// of `equal` whether t[i] == t[i + 1].
inline void compare_neighbours(const std::uint8_t* t, std::uint64_t& less, std::uint64_t& equal) {
#if defined(__SSE2__)
  less = 0;
  equal = 0;
  const __m128i zero = _mm_setzero_si128();
  for (unsigned k = 0; k < 64; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + k + 1));
    // b - a saturates to 0 exactly when a >= b.
    const auto not_less = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(b, a), zero)));
    const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    less |= std::uint64_t{~not_less & 0xFFFF} << k;
    equal |= std::uint64_t{same} << k;
  }
#else
  less = 0;
  equal = 0;
  for (unsigned k = 0; k < 64; ++k) {
    less |= std::uint64_t{t[k] < t[k + 1]} << k;
    equal |= std::uint64_t{t[k] == t[k + 1]} << k;
  }
#endif
}

}  // namespace bindelta
