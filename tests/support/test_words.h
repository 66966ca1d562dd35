// Structured byte strings that several tests build their cases from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace bindelta::testing_support {

// The shortest Fibonacci word ("a", "ab", "aba", "abaab", ...) of at least
// `min_len` letters: highly repetitive without being periodic, a hard case
// for suffix sorting and for the search.
inline std::vector<std::uint8_t> fibonacci_word(std::size_t min_len) {
  std::vector<std::uint8_t> a = {'a'};
  std::vector<std::uint8_t> b = {'a', 'b'};
  while (b.size() < min_len) {
    std::vector<std::uint8_t> next = b;
    next.insert(next.end(), a.begin(), a.end());
    a = std::move(b);
    b = std::move(next);
  }
  return b;
}

}  // namespace bindelta::testing_support
