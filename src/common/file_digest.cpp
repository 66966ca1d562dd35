/*
 * Hashes a file piece by piece, with the same result however the bytes are divided between update
 * calls. For the tree, hash_ restarts at each leaf while root_ gathers the leaf digests.
 */
#include "common/file_digest.h"

#include <algorithm>
#include <utility>

namespace bindelta {

void FileDigest::update(ByteSpan data) {
  size_ += data.size();
  if (kind_ == DigestKind::kSha256) {
    hash_.update(data);
    return;
  }
  while (!data.empty()) {
    // From a leaf boundary, 300,000 bytes split into 262,144 and 37,856.
    const std::size_t n = std::min(kDigestLeaf - in_leaf_, data.size());
    hash_.update(data.first(n));
    in_leaf_ += n;
    data = data.subspan(n);
    if (in_leaf_ == kDigestLeaf) {
      root_.update(std::exchange(hash_, Sha256()).finish());
      in_leaf_ = 0;
    }
  }
}

void FileDigest::add_leaf(const Sha256Digest& leaf, std::size_t length) {
  size_ += length;
  root_.update(leaf);
}

Sha256Digest FileDigest::finish() {
  if (kind_ == DigestKind::kSha256) return hash_.finish();
  // Zero here means the last leaf is already in root_, or the file is empty.
  if (in_leaf_ != 0) root_.update(hash_.finish());
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size_ >> (8 * i));
  root_.update(ByteSpan(length, sizeof length));
  return root_.finish();
}

}  // namespace bindelta
