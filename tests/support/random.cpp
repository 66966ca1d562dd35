/*
 * Makes a new version of some data by a random number of edits, each applied to the result of the
 * one before. The draws from `rng` and their order decide the bytes, so adding, removing or
 * reordering a draw changes what a seed gives.
 */
#include "support/random.h"

#include <algorithm>

namespace bindelta::testing_support {

Bytes edited(Rng& rng, Bytes data, unsigned alphabet, std::size_t max_edits) {
  const std::size_t edits = 1 + rng.below(max_edits);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t size = data.size();
    const std::size_t at = rng.below(size + 1);
    const std::size_t len = 1 + rng.below(300);
    // `at` may be the very end, where `cut` is 0 and the edits of existing bytes change nothing.
    const std::size_t cut = std::min(len, size - at);
    // Built afresh from begin() at each use, since inserting and erasing invalidate iterators.
    const auto pos = [&](std::size_t i) { return data.begin() + static_cast<std::ptrdiff_t>(i); };
    switch (rng.below(7)) {
      case 0: {  // insertion
        const Bytes ins = random_bytes(rng, len, alphabet);
        data.insert(pos(at), ins.begin(), ins.end());
        break;
      }
      case 1:  // deletion
        data.erase(pos(at), pos(at + cut));
        break;
      case 2: {  // moved block
        const Bytes block(pos(at), pos(at + cut));
        data.erase(pos(at), pos(at + cut));
        const std::size_t to = rng.below(data.size() + 1);
        data.insert(pos(to), block.begin(), block.end());
        break;
      }
      case 3:  // long zero run
        data.insert(pos(at), 200 + rng.below(2000), 0);
        break;
      case 4:  // scattered byte changes
        for (std::size_t i = at; i < at + cut; i += 1 + rng.below(16)) {
          // Adding 1 to 255 modulo 256 always changes the byte, and may take it out of `alphabet`.
          data[i] = static_cast<std::uint8_t>(data[i] + 1 + rng.below(255));
        }
        break;
      case 5: {  // block duplicated at the end
        const Bytes block(pos(at), pos(at + cut));
        data.insert(data.end(), block.begin(), block.end());
        break;
      }
      default: {  // block overwritten in place
        const Bytes fresh = random_bytes(rng, cut, alphabet);
        std::copy(fresh.begin(), fresh.end(), pos(at));
        break;
      }
    }
  }
  return data;
}

}  // namespace bindelta::testing_support
