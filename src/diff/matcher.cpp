/*
 * Measures common prefixes a word at a time and offers a plain suffix array search, both array
 * widths sharing one template that runs a temporary matcher from position 0 of the query.
 */
#include "diff/matcher.h"

namespace bindelta {
namespace {

template <class Index>
Match find_match_in(std::span<const Index> suffix_array, ByteSpan old_data, ByteSpan query) {
  const Matcher<Index> matcher(suffix_array, old_data, nullptr, query, nullptr, nullptr);
  return matcher.find(0);
}

}  // namespace

std::int64_t common_prefix_len(ByteSpan a, ByteSpan b) {
  const std::size_t len = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Both loads stay within the shorter span; the up to 7 bytes left over are compared singly
  // below.
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t diff = load_le64(a.data() + i) ^ load_le64(b.data() + i);
    // Little-endian loading puts the earliest byte lowest, so the lowest set bit marks the first
    // mismatch: a diff of 0x050000 has 16 trailing zeros, giving i + 2.
    if (diff != 0) return static_cast<std::int64_t>(i + std::countr_zero(diff) / 8);
  }
  while (i < len && a[i] == b[i]) ++i;
  return static_cast<std::int64_t>(i);
}

Match find_match(std::span<const std::int64_t> suffix_array, ByteSpan old_data, ByteSpan query) {
  return find_match_in(suffix_array, old_data, query);
}

Match find_match(std::span<const std::int32_t> suffix_array, ByteSpan old_data, ByteSpan query) {
  return find_match_in(suffix_array, old_data, query);
}

}  // namespace bindelta
