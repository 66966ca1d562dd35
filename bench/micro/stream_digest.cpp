// Times the difference search on two files and prints the sha256 of the
// patch stream it writes (uncompressed), so that two builds can be compared
// on any pair: the same digest means the same stream, byte for byte.
//
//   bindelta_stream_digest OLD NEW [ROUNDS]
//
// prints "DIGEST SECONDS" with the median of ROUNDS (default 1) runs. The
// threads are those the diff would use: run it under taskset to pin them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diff/diff_bytes.h"
#include "io/file.h"
#include "support/sha256.h"

namespace {

class HashingSink : public bindelta::ByteSink {
 public:
  bindelta::IoResult<> write_all(bindelta::ByteSpan data) override {
    sha_.update(data);
    return bindelta::ok();
  }
  std::string hex_digest() { return sha_.hex_digest(); }

 private:
  bindelta::testing_support::Sha256 sha_;
};

bool read_file(const char* path, bindelta::ByteBuffer& out) {
  auto file = bindelta::open_read(path);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", path, file.error().text().c_str());
    return false;
  }
  auto data = bindelta::read_all(*file);
  if (!data) {
    std::fprintf(stderr, "%s: %s\n", path, data.error().text().c_str());
    return false;
  }
  out = std::move(*data);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OLD NEW [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  bindelta::ByteBuffer old_data;
  bindelta::ByteBuffer new_data;
  if (!read_file(argv[1], old_data) || !read_file(argv[2], new_data)) return 1;
  std::string digest;
  std::vector<double> seconds;
  for (int r = 0; r < rounds; ++r) {
    HashingSink sink;
    const auto start = std::chrono::steady_clock::now();
    auto result = bindelta::diff_bytes(old_data.bytes(), new_data.bytes(), sink);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!result) {
      std::fprintf(stderr, "diff failed: %s\n", result.error().text().c_str());
      return 1;
    }
    digest = sink.hex_digest();
    seconds.push_back(took.count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%s %.4f\n", digest.c_str(), seconds[seconds.size() / 2]);
  return 0;
}
