// The speed of the module's SHA-256 on one thread: 64 MiB of fixed bytes
// hashed in updates of 1 MiB, ROUNDS times (default 15).
//
//   bindelta_sha256_speed [ROUNDS]
//
// prints the median and the best rate in MB/s and the digest's first bytes
// (the same for every build). `openssl speed -evp sha256 -bytes 1048576`
// gives a ceiling to set it against.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/sha256.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::size_t size = std::size_t{64} << 20;
  const std::size_t update = std::size_t{1} << 20;
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  std::vector<double> seconds;
  bindelta::Sha256Digest digest{};
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    bindelta::Sha256 hash;
    for (std::size_t at = 0; at < size; at += update) hash.update(bindelta::ByteSpan(data.data() + at, update));
    digest = hash.finish();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("median %.0f MB/s, best %.0f MB/s, digest %02x%02x%02x%02x...\n", size / seconds[seconds.size() / 2] / 1e6,
              size / seconds[0] / 1e6, digest[0], digest[1], digest[2], digest[3]);
  return 0;
}
