// Sources, sinks and hand-made streams for the tests.
//
// `MemorySource` reads from memory in pieces of a chosen size (or of sizes a
// pattern byte picks, as the fuzz targets want); `VectorSink` keeps every
// write, and fails a chosen one; `put_entry` writes patch stream entries
// byte by byte, with its own encoding of the numbers rather than the
// engines', so that a test of the reader never depends on the writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "support/bytes.h"

namespace bindelta::testing_support {

class MemorySource final : public ByteSource {
 public:
  // Hands out at most `chunk` bytes a read.
  explicit MemorySource(ByteSpan data, std::size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk) {}
  // Read sizes from `pattern`: 0 as asked, otherwise 1 + a pseudo-random
  // number below a limit that bits 4 to 6 pick.
  static MemorySource with_pattern(ByteSpan data, std::uint8_t pattern) {
    MemorySource source(data);
    source.pattern_ = pattern & 0x7F;
    source.state_ = pattern | 1u;
    return source;
  }

  IoResult<std::size_t> read(MutableByteSpan dst) override {
    ++reads_;
    max_request_ = std::max(max_request_, dst.size());
    std::size_t n = std::min({dst.size(), chunk_, data_.size() - pos_});
    if (pattern_ != 0) {
      static constexpr std::size_t kLimits[] = {1, 2, 7, 24, 25, 100, 4096, 65536};
      state_ = state_ * 1103515245u + 12345u;
      n = std::min(n, 1 + static_cast<std::size_t>((state_ >> 8) % kLimits[(pattern_ >> 4) & 7]));
    }
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }

  std::size_t position() const { return pos_; }
  std::size_t reads() const { return reads_; }
  std::size_t max_request() const { return max_request_; }

 private:
  ByteSpan data_;
  std::size_t chunk_;
  std::uint8_t pattern_ = 0;
  std::uint32_t state_ = 0;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
  std::size_t max_request_ = 0;
};

// Keeps every write separately; fails the write with index `fail_at`
// (counting from 0) with "failed to write whole buffer" and counts it as
// attempted.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::optional<std::size_t> fail_at = std::nullopt) : fail_at_(fail_at) {}

  IoResult<> write_all(ByteSpan data) override {
    ++attempts;
    if (fail_at_ && writes.size() == *fail_at_) return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    writes.emplace_back(data.begin(), data.end());
    return ok();
  }

  Bytes stream() const {
    Bytes out;
    for (const Bytes& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<Bytes> writes;
  std::size_t attempts = 0;

 private:
  std::optional<std::size_t> fail_at_;
};

// The 8 bytes of `v`, least significant first.
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint64_t get_u64(ByteSpan bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

// Appends a patch stream entry: its control block, the seek in
// sign-magnitude, then `payload`, which need not be diff_len + extra_len
// bytes long.
inline void put_entry(Bytes& out, std::uint64_t diff_len, std::uint64_t extra_len, std::int64_t seek,
                      const Bytes& payload = {}) {
  const std::uint64_t magnitude =
      seek < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(seek) : static_cast<std::uint64_t>(seek);
  put_u64(out, diff_len);
  put_u64(out, extra_len);
  put_u64(out, seek < 0 ? magnitude | (std::uint64_t{1} << 63) : magnitude);
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace bindelta::testing_support
