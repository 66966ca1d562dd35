#include "support/suffix_sort.h"

#include <array>
#include <cstddef>
#include <utility>

namespace bindelta {
namespace {

// Groups shorter than this are split by repeated selection of the smallest
// key rather than by partitioning.
constexpr std::int64_t kSmallGroup = 16;

// The small-group rule: repeatedly gather the entries with the smallest key
// at the front of what is left, number them as one group, and finish it when
// it has a single member.
void refine_small(std::int64_t* I, std::int64_t* V, std::int64_t start, std::int64_t len,
                  std::int64_t h) {
  const std::int64_t end = start + len;
  std::int64_t j = 0;
  for (std::int64_t k = start; k < end; k += j) {
    j = 1;
    std::int64_t x = V[I[k] + h];
    for (std::int64_t i = 1; k + i < end; ++i) {
      const std::int64_t v = V[I[k + i] + h];
      if (v < x) {
        x = v;
        j = 0;
      }
      if (v == x) {
        std::swap(I[k + j], I[k + i]);
        ++j;
      }
    }
    for (std::int64_t m = 0; m < j; ++m) V[I[k + m]] = k + j - 1;
    if (j == 1) I[k] = -1;
  }
}

void refine(std::int64_t* I, std::int64_t* V, std::int64_t start, std::int64_t len,
            std::int64_t h) {
  // The lower part of each split is refined by recursion, the greater part
  // by going round this loop, so the stack depth follows the lower parts
  // only.
  while (len >= kSmallGroup) {
    const std::int64_t x = V[I[start + len / 2] + h];
    std::int64_t below = 0;
    std::int64_t equal = 0;
    for (std::int64_t i = start; i < start + len; ++i) {
      const std::int64_t key = V[I[i] + h];
      if (key < x) ++below;
      if (key == x) ++equal;
    }
    const std::int64_t jj = start + below;  // first index of the equal part
    const std::int64_t kk = jj + equal;     // first index of the greater part

    std::int64_t i = start;
    std::int64_t j = 0;
    std::int64_t c = 0;
    while (i < jj) {
      const std::int64_t key = V[I[i] + h];
      if (key < x) {
        ++i;
      } else if (key == x) {
        std::swap(I[i], I[jj + j]);
        ++j;
      } else {
        std::swap(I[i], I[kk + c]);
        ++c;
      }
    }
    while (jj + j < kk) {
      if (V[I[jj + j] + h] == x) {
        ++j;
      } else {
        std::swap(I[jj + j], I[kk + c]);
        ++c;
      }
    }

    if (jj > start) refine(I, V, start, jj - start, h);

    for (std::int64_t index = jj; index < kk; ++index) V[I[index]] = kk - 1;
    if (jj == kk - 1) I[jj] = -1;

    if (start + len <= kk) return;
    len = start + len - kk;
    start = kk;
  }
  refine_small(I, V, start, len, h);
}

}  // namespace

void refine_group(std::span<std::int64_t> suffix_array, std::span<std::int64_t> group_array,
                  std::int64_t start, std::int64_t len, std::int64_t h) {
  refine(suffix_array.data(), group_array.data(), start, len, h);
}

void suffix_sort(ByteSpan old_data, std::span<std::int64_t> suffix_array,
                 std::span<std::int64_t> group_array, int* passes) {
  const std::uint8_t* old = old_data.data();
  const auto n = static_cast<std::int64_t>(old_data.size());
  std::int64_t* I = suffix_array.data();
  std::int64_t* V = group_array.data();

  // Bucket by first byte. After the shift, bucket[b] counts the bytes below
  // b; after placing, it is the index in I of the last member of bucket b
  // (I[0] being reserved for the empty suffix).
  std::array<std::int64_t, 256> bucket{};
  for (std::int64_t i = 0; i < n; ++i) ++bucket[old[i]];
  for (std::size_t b = 1; b < 256; ++b) bucket[b] += bucket[b - 1];
  for (std::size_t b = 255; b > 0; --b) bucket[b] = bucket[b - 1];
  bucket[0] = 0;
  for (std::int64_t i = 0; i < n; ++i) I[++bucket[old[i]]] = i;
  I[0] = n;
  for (std::int64_t i = 0; i < n; ++i) V[i] = bucket[old[i]];
  V[n] = 0;
  // A lone position in bucket 0 is left to the first pass, which settles it
  // the same way.
  for (std::size_t b = 1; b < 256; ++b) {
    if (bucket[b] == bucket[b - 1] + 1) I[bucket[b]] = -1;
  }
  I[0] = -1;

  int pass_count = 0;
  if (n > 0) {
    for (std::int64_t h = 1; I[0] != -(n + 1); h += h) {
      ++pass_count;
      std::int64_t finished = 0;  // finished entries passed since the last group
      std::int64_t i = 0;
      while (i < n + 1) {
        if (I[i] < 0) {
          finished -= I[i];
          i -= I[i];
        } else {
          if (finished != 0) I[i - finished] = -finished;
          const std::int64_t next = V[I[i]] + 1;
          refine(I, V, i, next - i, h);
          i = next;
          finished = 0;
        }
      }
      if (finished != 0) I[i - finished] = -finished;
    }
  }
  if (passes != nullptr) *passes = pass_count;

  for (std::int64_t p = 0; p <= n; ++p) I[V[p]] = p;
}

std::vector<std::int64_t> suffix_sort(ByteSpan old_data, int* passes) {
  std::vector<std::int64_t> suffix_array(old_data.size() + 1);
  std::vector<std::int64_t> group_array(old_data.size() + 1);
  suffix_sort(old_data, suffix_array, group_array, passes);
  return suffix_array;
}

}  // namespace bindelta
