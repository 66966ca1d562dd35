// SHA-256 (FIPS 180-4), for the digests a patch carries of the files it
// joins.
//
// Written here rather than linked: the addon links everything but the C
// library statically so that its one file loads anywhere, and the libraries
// that have it either are dynamic (or clash with the host's own copy of the
// same library), or would add a build prerequisite and licence terms for a
// hundred lines of arithmetic. On x86-64 processors with the SHA extensions
// the rounds run on those (about 1.5 GB/s), elsewhere in plain C++ (a few
// hundred MB/s).
//
// Incremental: `update` any number of times, then `finish` once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace bindelta {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

class Sha256 {
 public:
  void update(ByteSpan data);
  // The digest; the object is not to be updated afterwards.
  Sha256Digest finish();

 private:
  void compress(const std::uint8_t* block);
  void compress_blocks(const std::uint8_t* blocks, std::size_t count);

  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, 64> block_{};
  std::size_t pending_ = 0;
  std::uint64_t total_ = 0;
};

inline Sha256Digest sha256(ByteSpan data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

}  // namespace bindelta
