// The top levels of the suffix array search, laid out for the cache.
//
// Every query of the matcher (matcher.h) walks through the same first levels
// of its binary search; the tree holds, for each window of those levels, the
// entry it probes and the first 8 bytes of that entry's suffix, so that most
// probes there are decided without touching the suffix array or the old
// data. The tree owns its nodes; the suffix array and the old data it was
// built from stay the caller's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/platform.h"

namespace bindelta {

// The first 8 bytes of data[pos ..], zero-padded past `end`, as a number
// that orders like the bytes do.
inline std::uint64_t prefix_key(const std::uint8_t* data, std::int64_t pos, std::int64_t end) {
  if (end - pos >= 8) return load_be64(data + pos);
  std::uint64_t key = 0;
  for (std::int64_t i = 0; i < 8; ++i) key = (key << 8) | (pos + i < end ? data[pos + i] : 0);
  return key;
}

// The top levels of the binary search, which every query walks through: the
// entry each window of those levels probes and the first 8 bytes of its
// suffix, laid out level by level (node 1 the whole array, the children of
// node i at 2i, for "greater or equal", and 2i + 1, for "smaller") so that
// the four grandchildren of a node share one cache line. Most probes there
// are decided by the 8 bytes alone, without touching the suffix array or
// the old data.
template <class Index>
class ProbeTree {
 public:
  struct Node {
    std::int64_t pos;
    std::uint64_t key;
  };

  // Fills the tree for `levels` levels, fewer when the windows would get
  // narrower than 3 entries or the tree would take more than a sixteenth of a
  // byte per byte of old data. An allocation failure leaves it empty, which
  // only makes the search touch more memory.
  void build(std::span<const Index> suffix_array, ByteSpan old_data, int levels) {
    const auto n = static_cast<std::int64_t>(old_data.size());
    while (levels > 0 && (((n + 1) >> levels) < 3 || (std::int64_t{1} << levels) > n / 256)) --levels;
    if (levels <= 0) return;
    const std::size_t size = std::size_t{1} << levels;
    block_ = LargeBlock::allocate(size * sizeof(Node));
    if (!block_) return;
    nodes_ = static_cast<Node*>(block_.data());
    size_ = size;
    fill(1, 0, n + 1, suffix_array, old_data);
  }

  std::size_t size() const { return size_; }
  const Node& operator[](std::size_t node) const { return nodes_[node]; }
  const Node* grandchildren(std::size_t node) const { return &nodes_[std::min(4 * node, size_ - 1)]; }

 private:
  void fill(std::size_t node, std::int64_t b, std::int64_t len, std::span<const Index> sa, ByteSpan old_data) {
    if (node >= size_ || len < 3) return;
    const std::int64_t mid = (len - 1) / 2;
    const std::int64_t pos = sa[static_cast<std::size_t>(b + mid)];
    nodes_[node] = {pos, prefix_key(old_data.data(), pos, static_cast<std::int64_t>(old_data.size()))};
    fill(2 * node, b, mid + 1, sa, old_data);
    fill(2 * node + 1, b + mid, len - mid, sa, old_data);
  }

  LargeBlock block_;
  Node* nodes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace bindelta
