// What the format-2 tools share: a pair's file read whole, and a sink that
// keeps what it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace bindelta::bench {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class MemorySink final : public ByteSink {
 public:
  IoResult<> write_all(ByteSpan data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return ok();
  }
  Bytes bytes;
};

}  // namespace bindelta::bench
