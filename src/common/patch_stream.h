// The byte layout of a patch stream entry, shared by the writer and the
// reader.
//
// A stream is a sequence of entries with nothing around or between them.
// Each entry is a 24-byte control block (diff_len, extra_len, seek, 8 bytes
// each, least significant byte first) followed by diff_len diff bytes and
// extra_len extra bytes. Numbers are written sign-magnitude: bits 0..62 hold
// the magnitude and bit 63 is set for a negative value, so -1 is
// 01 00 00 00 00 00 00 80. Only seek is ever negative.
//
// Applying an entry at old position o appends (diff[i] + old[o + i]) mod 256
// for each diff byte, then the extra bytes, and moves o to
// o + diff_len + seek.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bindelta {

inline constexpr std::size_t kOffsetSize = 8;
inline constexpr std::size_t kControlEntrySize = 3 * kOffsetSize;

using OffsetBytes = std::array<std::uint8_t, kOffsetSize>;
using ControlBlock = std::array<std::uint8_t, kControlEntrySize>;

// One entry's header as the writer produces it; diff_len and extra_len are
// never negative.
struct ControlEntry {
  std::int64_t diff_len = 0;
  std::int64_t extra_len = 0;
  std::int64_t seek = 0;

  friend bool operator==(const ControlEntry&, const ControlEntry&) = default;
};

// One entry's header as a reader takes it: the two lengths exactly as stored
// (a set top bit just makes a huge length that fails the reader's bounds
// checks), the seek sign-magnitude decoded.
struct DecodedControl {
  std::uint64_t diff_len = 0;
  std::uint64_t extra_len = 0;
  std::int64_t seek = 0;
};

// The 8 bytes of `value`, sign-magnitude, least significant byte first.
// Zero never has its sign bit set.
constexpr OffsetBytes encode_offset(std::int64_t value) {
  // The magnitude of INT64_MIN does not fit in 63 bits; it is computed in
  // unsigned arithmetic so no signed overflow happens, and its top bit
  // merges with the sign bit.
  const std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                : static_cast<std::uint64_t>(value);
  std::uint64_t word = magnitude;
  if (value < 0) word |= std::uint64_t{1} << 63;
  OffsetBytes out{};
  for (std::size_t i = 0; i < kOffsetSize; ++i) {
    out[i] = static_cast<std::uint8_t>(word >> (8 * i));
  }
  return out;
}

// The 8 bytes at `bytes` as a plain unsigned little-endian number.
constexpr std::uint64_t read_u64_le(std::span<const std::uint8_t, kOffsetSize> bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < kOffsetSize; ++i) {
    word |= std::uint64_t{bytes[i]} << (8 * i);
  }
  return word;
}

// The inverse of `encode_offset`; a stored value with only bit 63 set
// decodes to 0.
constexpr std::int64_t decode_offset(std::span<const std::uint8_t, kOffsetSize> bytes) {
  const std::uint64_t word = read_u64_le(bytes);
  const auto magnitude = static_cast<std::int64_t>(word & ~(std::uint64_t{1} << 63));
  return (word >> 63) != 0 ? -magnitude : magnitude;
}

// The 24-byte control block: diff_len, extra_len, seek, each encoded by
// `encode_offset`.
constexpr ControlBlock encode_control(const ControlEntry& entry) {
  ControlBlock out{};
  const OffsetBytes fields[3] = {encode_offset(entry.diff_len), encode_offset(entry.extra_len),
                                 encode_offset(entry.seek)};
  for (std::size_t f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i < kOffsetSize; ++i) out[f * kOffsetSize + i] = fields[f][i];
  }
  return out;
}

constexpr DecodedControl decode_control(std::span<const std::uint8_t, kControlEntrySize> block) {
  return DecodedControl{
      read_u64_le(block.subspan<0, kOffsetSize>()),
      read_u64_le(block.subspan<kOffsetSize, kOffsetSize>()),
      decode_offset(block.subspan<2 * kOffsetSize, kOffsetSize>()),
  };
}

}  // namespace bindelta
