// The tests' one random generator, and the data they draw from it.
//
// Every test seeds it with a fixed number and names the seed in its failure
// messages (SCOPED_TRACE), so that a failure can be replayed. splitmix64 is
// fixed here, so the data never depends on a standard library's
// distributions: the digest tables rely on that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/bytes.h"

namespace bindelta::testing_support {

// Also a uniform random bit generator, for std::shuffle and the like.
class Rng {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }

  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::uint64_t operator()() { return next(); }
  // Uniform enough in [0, bound) for bound >= 1.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

// `len` bytes, each below `alphabet` (1 to 256).
inline Bytes random_bytes(Rng& rng, std::size_t len, unsigned alphabet = 256) {
  Bytes d(len);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng.below(alphabet));
  return d;
}

// `data` after 1 to `max_edits` edits of the kinds a new version of a file
// shows: insertions, deletions, moved and duplicated blocks, long zero runs,
// scattered byte changes and blocks overwritten in place.
Bytes edited(Rng& rng, Bytes data, unsigned alphabet, std::size_t max_edits = 8);

}  // namespace bindelta::testing_support
