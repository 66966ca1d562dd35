// The header a first-format patch may open with: the sizes and digests of
// the old and new data, in a zstd skippable frame that readers knowing
// nothing of it skip. docs/patch-header.md describes the bytes.
//
//   5D 2A 4D 18   the skippable frame's magic (as in the second format)
//   P (u32 LE)    the payload's length
//   payload       "BDH2" (digests that are trees of SHA-256; "BDH1" in
//                 patches written before, plain SHA-256), old_size and
//                 new_size (uvarints), old_hash and new_hash (32 bytes
//                 each), then the check: the first 8 bytes of SHA-256 over
//                 the payload before it
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/patch_format2.h"
#include "common/file_digest.h"
#include "common/sha256.h"

namespace bindelta {

inline constexpr std::array<std::uint8_t, 4> kHeader1Tag = {'B', 'D', 'H', '2'};
inline constexpr std::array<std::uint8_t, 4> kHeader1PlainTag = {'B', 'D', 'H', '1'};
// The longest payload: the tag, two 10-byte varints, two digests, the check.
inline constexpr std::size_t kHeader1MaxPayload = kHeader1Tag.size() + 2 * 10 + 2 * kSha256Size + kFormat2CheckSize;
inline constexpr std::size_t kHeader1MaxFrame = kSkippableHeaderSize + kHeader1MaxPayload;

struct Format1Header {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  Sha256Digest old_hash{};
  Sha256Digest new_hash{};
  DigestKind digests = DigestKind::kSha256Tree;
};

// The whole frame, magic to check.
inline std::vector<std::uint8_t> encode_format1_header(const Format1Header& header) {
  const auto& tag = header.digests == DigestKind::kSha256Tree ? kHeader1Tag : kHeader1PlainTag;
  std::vector<std::uint8_t> payload(tag.begin(), tag.end());
  put_uvarint(payload, header.old_size);
  put_uvarint(payload, header.new_size);
  payload.insert(payload.end(), header.old_hash.begin(), header.old_hash.end());
  payload.insert(payload.end(), header.new_hash.begin(), header.new_hash.end());
  const Sha256Digest check = sha256(payload);
  payload.insert(payload.end(), check.begin(), check.begin() + kFormat2CheckSize);
  std::vector<std::uint8_t> frame;
  put_u32_le(frame, kFormat2FrameMagic);
  put_u32_le(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The kind of digests of a patch starting with `first` (kFormatProbeSize
// bytes or fewer) that opens with a first-format header; nullopt for any
// other patch.
inline std::optional<DigestKind> format1_header_kind(ByteSpan first) {
  if (first.size() < kFormatProbeSize || get_u32_le(first.data()) != kFormat2FrameMagic) return std::nullopt;
  const auto tagged = [&](const std::array<std::uint8_t, 4>& tag) {
    return std::equal(tag.begin(), tag.end(), first.begin() + kSkippableHeaderSize);
  };
  if (tagged(kHeader1Tag)) return DigestKind::kSha256Tree;
  if (tagged(kHeader1PlainTag)) return DigestKind::kSha256;
  return std::nullopt;
}

inline bool has_format1_header(ByteSpan first) { return format1_header_kind(first).has_value(); }

// The header of a patch whose first bytes are `start` (the whole frame, or
// all of a shorter patch), or nullopt when the frame is cut short, its
// length or fields are malformed, or its check does not match.
inline std::optional<Format1Header> decode_format1_header(ByteSpan start) {
  const auto kind = format1_header_kind(start);
  if (!kind) return std::nullopt;
  const std::uint32_t length = get_u32_le(start.data() + 4);
  if (length > kHeader1MaxPayload || start.size() - kSkippableHeaderSize < length) return std::nullopt;
  const ByteSpan payload = start.subspan(kSkippableHeaderSize, length);
  if (payload.size() < kHeader1Tag.size() + kFormat2CheckSize) return std::nullopt;
  const ByteSpan fields = payload.first(payload.size() - kFormat2CheckSize);
  const Sha256Digest check = sha256(fields);
  for (std::size_t i = 0; i < kFormat2CheckSize; ++i) {
    if (payload[fields.size() + i] != check[i]) return std::nullopt;
  }
  Format1Header header;
  header.digests = *kind;
  std::size_t at = kHeader1Tag.size();
  const auto old_size = get_uvarint(fields, at);
  const auto new_size = get_uvarint(fields, at);
  if (!old_size || !new_size || fields.size() - at != 2 * kSha256Size) return std::nullopt;
  header.old_size = *old_size;
  header.new_size = *new_size;
  for (std::size_t i = 0; i < kSha256Size; ++i) header.old_hash[i] = fields[at + i];
  for (std::size_t i = 0; i < kSha256Size; ++i) header.new_hash[i] = fields[at + kSha256Size + i];
  return header;
}

}  // namespace bindelta
