// The layout of a format-2 patch file, shared by its writer and its reader.
// docs/patch-format-2.md describes the same bytes for other readers.
//
// A format-2 file is a zstd skippable frame holding the header, then the
// bytes of each non-empty stream, in stream order: zstd frames without their
// magic number (each stream one frame or more, one after another), or the
// stream as it is when that is no longer (the header tells which: a stream
// stored as it is takes as many bytes in the file as it has; the first
// stream always has frames).
//
//   diff lengths   each entry's diff_len as an unsigned varint (at least one
//                  entry)
//   extra lengths  each entry's extra_len, unsigned varints
//   seeks          each entry's seek, zigzag varints
//   diff runs      kDiffRaw: empty; kDiffZeroRuns: pairs of unsigned varints
//                  (zeros, literals) that cover the diff bytes in order
//   diff bytes     kDiffRaw: every diff byte; kDiffZeroRuns: the literal
//                  bytes of the runs only
//   extra bytes    every extra byte
//
// The fields go to streams of their own because each field's values look
// like each other far more than like the other fields'.
//
// A reader of the first format skips the header frame as zstd readers do
// and then meets the first stream's frame. Without its magic number, the
// frame starts with its header descriptor, whose reserved bit (3) and
// unused bit (4) the writer leaves clear; a zstd magic number would need
// bit 3 of that byte and a skippable frame's bit 4, so the reader fails on
// bytes that are no frame before it has produced a byte. A reader of this
// format checks that byte too.
//
// Files of layout 0 (flags without kLayout1), which the writer no longer
// makes, are read as well: their frames have the magic number, and the
// first stream opens with the guard block, which a first-format reader meets
// as its first entry (lengths 0 and a seek of -1 from old position 0) and
// rejects, or, when the stream is stored, as bytes that are no zstd frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/patch_stream.h"
#include "common/file_digest.h"
#include "common/sha256.h"

namespace bindelta {

// The skippable frame's magic number (stored little-endian, as zstd reads
// it) and the header's own tag, which together tell a format-2 file.
inline constexpr std::uint32_t kFormat2FrameMagic = 0x184D2A5D;
inline constexpr std::array<std::uint8_t, 4> kFormat2Tag = {'B', 'D', 'P', '2'};
inline constexpr std::size_t kSkippableHeaderSize = 8;
// Bytes a reader needs to tell the formats apart.
inline constexpr std::size_t kFormatProbeSize = kSkippableHeaderSize + kFormat2Tag.size();
// The check is this many leading bytes of a SHA-256.
inline constexpr std::size_t kFormat2CheckSize = 8;

inline constexpr ControlBlock kFormat2Guard = encode_control(ControlEntry{0, 0, -1});

// The flags byte: the diff coding, the extra bytes' prefix, the layout, the
// digests' kind.
inline constexpr std::uint8_t kFlagZeroRuns = 1;
inline constexpr std::uint8_t kFlagExtraPrefix = 2;
inline constexpr std::uint8_t kLayout1 = 0x10;
// Layout 1 only: the streams one after another as one body, stored as it is
// or in frames; the header gives each stream's raw length and no file
// lengths (the body is the rest of the file).
inline constexpr std::uint8_t kFlagOneBody = 4;
// The digests are trees of SHA-256 (common/file_digest.h); without it, the
// plain SHA-256 of each file (patches written before the tree).
inline constexpr std::uint8_t kFlagDigestTree = 0x20;
// The bits of the first byte after the header that no frame of layout 1
// may have set there (a zstd frame header descriptor's unused and reserved
// bits).
inline constexpr std::uint8_t kFirstByteClear = 0x18;

enum Format2Stream : std::size_t {
  kDiffLens = 0,
  kExtraLens = 1,
  kSeeks = 2,
  kDiffRuns = 3,
  kDiffBytes = 4,
  kExtraBytes = 5,
};
inline constexpr std::size_t kFormat2Streams = 6;

enum class DiffCoding : std::uint8_t { kDiffRaw = 0, kDiffZeroRuns = 1 };

struct Format2Header {
  // Layout 1: frames without magic numbers, no guard block.
  bool layout1 = true;
  // All streams in one body (frame_size[0] its length in the file, the
  // other frame sizes 0).
  bool one_body = false;
  DiffCoding coding = DiffCoding::kDiffZeroRuns;
  // The extra bytes' frame was made with the old data as its prefix (zstd's
  // referenced prefix), so that it may copy from the old data too.
  bool extra_prefix = false;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  DigestKind digests = DigestKind::kSha256Tree;
  Sha256Digest old_hash{};
  Sha256Digest new_hash{};
  // Per stream: its length decoded and its length in the file (both 0 for
  // an empty stream, equal for one stored as it is).
  std::array<std::uint64_t, kFormat2Streams> raw_size{};
  std::array<std::uint64_t, kFormat2Streams> frame_size{};
  std::array<std::uint8_t, kFormat2CheckSize> check{};
};

// --- varints: 7 bits a byte, least significant group first, the top bit
// set on every byte but the last. At most 10 bytes; a 10th byte above 1, or
// a longer encoding, is invalid.
inline void put_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

inline std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0);
}
inline std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// Reads one varint at `at`, moving it on; nullopt for a truncated or
// overlong one.
inline std::optional<std::uint64_t> get_uvarint(ByteSpan bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (at >= bytes.size()) return std::nullopt;
    const std::uint8_t byte = bytes[at++];
    if (shift == 63 && byte > 1) return std::nullopt;
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// The header's payload, without the skippable frame's 8 bytes and without
// the check, which goes last. With one body, frame_size[0] is not written.
inline std::vector<std::uint8_t> encode_format2_fields(const Format2Header& header) {
  std::vector<std::uint8_t> out(kFormat2Tag.begin(), kFormat2Tag.end());
  out.push_back(static_cast<std::uint8_t>((header.coding == DiffCoding::kDiffZeroRuns ? kFlagZeroRuns : 0) |
                                          (header.extra_prefix ? kFlagExtraPrefix : 0) |
                                          (header.layout1 ? kLayout1 : 0) | (header.one_body ? kFlagOneBody : 0) |
                                          (header.digests == DigestKind::kSha256Tree ? kFlagDigestTree : 0)));
  put_uvarint(out, header.old_size);
  put_uvarint(out, header.new_size);
  out.insert(out.end(), header.old_hash.begin(), header.old_hash.end());
  out.insert(out.end(), header.new_hash.begin(), header.new_hash.end());
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    put_uvarint(out, header.raw_size[s]);
    if (!header.one_body) put_uvarint(out, header.frame_size[s]);
  }
  return out;
}

// The fields of a payload (check included), or nullopt when it is not a
// well-formed format-2 header (with one body, frame_size[0] is for the
// caller to fill in from the file's length): a wrong tag or flags, a bad varint, bytes
// left over, a stream with a frame but no bytes or bytes but no frame, or a
// first stream too short for its guard (layout 0) or empty (layout 1).
inline std::optional<Format2Header> decode_format2_payload(ByteSpan payload) {
  if (payload.size() < kFormat2Tag.size() + 1 + kFormat2CheckSize) return std::nullopt;
  for (std::size_t i = 0; i < kFormat2Tag.size(); ++i) {
    if (payload[i] != kFormat2Tag[i]) return std::nullopt;
  }
  Format2Header header;
  std::size_t at = kFormat2Tag.size();
  const std::uint8_t flags = payload[at++];
  if ((flags & ~(kFlagZeroRuns | kFlagExtraPrefix | kLayout1 | kFlagOneBody | kFlagDigestTree)) != 0) return std::nullopt;
  header.one_body = (flags & kFlagOneBody) != 0;
  if (header.one_body && (flags & (kLayout1 | kFlagExtraPrefix)) != kLayout1) return std::nullopt;
  header.coding = (flags & kFlagZeroRuns) != 0 ? DiffCoding::kDiffZeroRuns : DiffCoding::kDiffRaw;
  header.extra_prefix = (flags & kFlagExtraPrefix) != 0;
  header.layout1 = (flags & kLayout1) != 0;
  header.digests = (flags & kFlagDigestTree) != 0 ? DigestKind::kSha256Tree : DigestKind::kSha256;
  const ByteSpan fields = payload.first(payload.size() - kFormat2CheckSize);
  auto old_size = get_uvarint(fields, at);
  auto new_size = get_uvarint(fields, at);
  if (!old_size || !new_size || fields.size() - at < 2 * kSha256Size) return std::nullopt;
  header.old_size = *old_size;
  header.new_size = *new_size;
  for (std::size_t i = 0; i < kSha256Size; ++i) header.old_hash[i] = fields[at + i];
  for (std::size_t i = 0; i < kSha256Size; ++i) header.new_hash[i] = fields[at + kSha256Size + i];
  at += 2 * kSha256Size;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    auto raw = get_uvarint(fields, at);
    if (!raw) return std::nullopt;
    header.raw_size[s] = *raw;
    if (header.one_body) continue;
    auto frame = get_uvarint(fields, at);
    if (!frame || (*raw == 0) != (*frame == 0)) return std::nullopt;
    header.frame_size[s] = *frame;
  }
  if (at != fields.size() || header.raw_size[kDiffLens] < (header.layout1 ? 1 : kControlEntrySize)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kFormat2CheckSize; ++i) header.check[i] = payload[fields.size() + i];
  return header;
}

inline void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Whether a file starting with `first` (kFormatProbeSize bytes or fewer,
// the whole file when it is shorter) is of the second format.
inline bool is_format2(ByteSpan first) {
  if (first.size() < kFormatProbeSize || get_u32_le(first.data()) != kFormat2FrameMagic) return false;
  for (std::size_t i = 0; i < kFormat2Tag.size(); ++i) {
    if (first[kSkippableHeaderSize + i] != kFormat2Tag[i]) return false;
  }
  return true;
}

}  // namespace bindelta
