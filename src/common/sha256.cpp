#include "common/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace bindelta {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#if defined(__x86_64__)
#define BD_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// Four rounds: the words w (already the schedule's) plus their constants.
BD_SHA_TARGET void sha_ni_rounds(__m128i& abef, __m128i& cdgh, __m128i w, const std::uint32_t* k) {
  __m128i wk = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  wk = _mm_shuffle_epi32(wk, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
}

// The next four words of the schedule from the sixteen before them, held
// as w0 (the oldest four) to w3.
BD_SHA_TARGET __m128i sha_ni_schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  const __m128i next = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(next, w3);
}

// The processor's SHA extensions: each instruction does two rounds or a
// step of the message schedule, about eight times the speed of the plain
// rounds below. The state lives in two registers as (a, b, e, f) and
// (c, d, g, h), the order the round instruction takes. The 64 rounds are
// written out (a loop over them, not unrolled by the compiler, kept the
// schedule in memory and ran at two thirds of this speed): the rounds
// form one chain of dependent instructions, and the schedule's steps
// beside it are free as long as nothing else lengthens it.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::uint32_t* state, const std::uint8_t* p,
                                                                  std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i badc = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(badc, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), byte_swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), byte_swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), byte_swap);
    sha_ni_rounds(abef, cdgh, w0, kRound + 0);
    sha_ni_rounds(abef, cdgh, w1, kRound + 4);
    sha_ni_rounds(abef, cdgh, w2, kRound + 8);
    sha_ni_rounds(abef, cdgh, w3, kRound + 12);
    // Twelve more groups of four, the schedule's registers turning round.
#pragma GCC unroll 3
    for (int group = 4; group < 16; group += 4) {
      w0 = sha_ni_schedule(w0, w1, w2, w3);
      sha_ni_rounds(abef, cdgh, w0, kRound + 4 * group);
      w1 = sha_ni_schedule(w1, w2, w3, w0);
      sha_ni_rounds(abef, cdgh, w1, kRound + 4 * group + 4);
      w2 = sha_ni_schedule(w2, w3, w0, w1);
      sha_ni_rounds(abef, cdgh, w2, kRound + 4 * group + 8);
      w3 = sha_ni_schedule(w3, w0, w1, w2);
      sha_ni_rounds(abef, cdgh, w3, kRound + 4 * group + 12);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool has_sha_ni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3_sse41 = (c & (1u << 9)) != 0 && (c & (1u << 19)) != 0;
  if (!ssse3_sse41 || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 29)) != 0;
}

const bool kShaNi = has_sha_ni();
#endif

}  // namespace

void Sha256::compress_blocks(const std::uint8_t* p, std::size_t blocks) {
#if defined(__x86_64__)
  if (kShaNi) {
    compress_sha_ni(state_.data(), p, blocks);
    return;
  }
#endif
  for (; blocks > 0; --blocks, p += 64) compress(p);
}

void Sha256::compress(const std::uint8_t* p) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
           (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
  state_[4] += e, state_[5] += f, state_[6] += g, state_[7] += h;
}

void Sha256::update(ByteSpan data) {
  // An empty span may have no storage at all (a null pointer memcpy must
  // not see).
  if (data.empty()) return;
  total_ += data.size();
  std::size_t at = 0;
  if (pending_ > 0) {
    const std::size_t take = std::min(data.size(), 64 - pending_);
    std::memcpy(block_.data() + pending_, data.data(), take);
    pending_ += take;
    at = take;
    if (pending_ < 64) return;
    compress_blocks(block_.data(), 1);
    pending_ = 0;
  }
  const std::size_t blocks = (data.size() - at) / 64;
  compress_blocks(data.data() + at, blocks);
  at += 64 * blocks;
  if (at < data.size()) {
    std::memcpy(block_.data(), data.data() + at, data.size() - at);
    pending_ = data.size() - at;
  }
}

Sha256Digest Sha256::finish() {
  const std::uint64_t bits = total_ * 8;
  block_[pending_++] = 0x80;
  if (pending_ > 56) {
    std::memset(block_.data() + pending_, 0, 64 - pending_);
    compress_blocks(block_.data(), 1);
    pending_ = 0;
  }
  std::memset(block_.data() + pending_, 0, 56 - pending_);
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  compress_blocks(block_.data(), 1);
  Sha256Digest out{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return out;
}

}  // namespace bindelta
