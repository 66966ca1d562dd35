// The digest a patch's header carries of each file it joins.
//
// Patches are written with a tree of SHA-256 digests, so that the pieces
// of a file can be hashed on several threads at once: the file is cut into
// leaves of kDigestLeaf bytes (the last one shorter; an empty file has
// none), each leaf is hashed with SHA-256, and the file's digest is the
// SHA-256 of the leaves' digests, one after another, followed by the
// file's length as 8 bytes, little-endian. One SHA-256 stream runs at
// about the speed a patch is applied, so a plain digest of the whole file
// would make every patch with a header wait for it. Patches written before
// the tree carry the plain SHA-256 of each file, which is still read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/sha256.h"

namespace bindelta {

enum class DigestKind : std::uint8_t { kSha256, kSha256Tree };

inline constexpr std::size_t kDigestLeaf = std::size_t{256} << 10;

inline constexpr std::uint64_t digest_leaves(std::uint64_t size) {
  return size / kDigestLeaf + (size % kDigestLeaf != 0 ? 1 : 0);
}

// A file's digest from its bytes in order, or (for the tree) from its
// leaves' digests where they were taken elsewhere: `update` and
// `add_leaf` any number of times, then `finish` once.
class FileDigest {
 public:
  explicit FileDigest(DigestKind kind) : kind_(kind) {}
  void update(ByteSpan data);
  // The digest of the next leaf, `length` bytes long (kDigestLeaf but for
  // the last); only for the tree, and only between whole leaves.
  void add_leaf(const Sha256Digest& leaf, std::size_t length);
  Sha256Digest finish();
  std::uint64_t size() const { return size_; }

 private:
  DigestKind kind_;
  // The whole file (plain SHA-256) or the leaf being filled (the tree).
  Sha256 hash_;
  // The tree's leaf digests in order.
  Sha256 root_;
  std::size_t in_leaf_ = 0;
  std::uint64_t size_ = 0;
};

inline Sha256Digest file_digest(DigestKind kind, ByteSpan data) {
  FileDigest digest(kind);
  digest.update(data);
  return digest.finish();
}

}  // namespace bindelta
