// Pieces the fuzz targets share: splitting an input into parts, an in-memory
// stream source with varied read sizes, and a reference applier that is
// obviously right (slow, whole-stream, no buffering tricks) for the targets
// to compare the real one against.
//
// Every check that fails calls `fuzz_fail`, which prints what differed and
// aborts, so that libFuzzer keeps the input and the replay driver reports it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace bindelta::fuzz {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void fuzz_fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond, what)              \
  do {                                      \
    if (!(cond)) ::bindelta::fuzz::fuzz_fail(what); \
  } while (0)

// Reads an input front to back; running out gives zeros and empty spans.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() {
    std::uint16_t lo = byte();
    return static_cast<std::uint16_t>(lo | (std::uint16_t{byte()} << 8));
  }
  // The next `count` bytes, fewer when the input is shorter.
  ByteSpan take(std::size_t count) {
    count = std::min(count, rest_.size());
    ByteSpan part = rest_.first(count);
    rest_ = rest_.subspan(count);
    return part;
  }
  ByteSpan rest() const { return rest_; }

 private:
  ByteSpan rest_;
};

// A stream over memory. `pattern` picks the read sizes (0: as asked;
// otherwise 1 + a pseudo-random number below a limit the pattern picks) and
// whether every other read first reports Interrupted, as a decoder over a
// file may.
class MemorySource final : public ByteSource {
 public:
  MemorySource(ByteSpan data, std::uint8_t pattern) : data_(data), pattern_(pattern), state_(pattern | 1u) {}

  IoResult<std::size_t> read(MutableByteSpan dst) override {
    ++reads_;
    if ((pattern_ & 0x80) != 0 && (reads_ & 1) != 0) return IoError(IoErrorKind::Interrupted);
    std::size_t n = std::min(dst.size(), data_.size() - pos_);
    if ((pattern_ & 0x7F) != 0) {
      static constexpr std::size_t kLimits[] = {1, 2, 7, 24, 25, 100, 4096, 65536};
      state_ = state_ * 1103515245u + 12345u;
      std::size_t limit = kLimits[(pattern_ >> 4) & 7];
      n = std::min(n, 1 + static_cast<std::size_t>((state_ >> 8) % limit));
    }
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }

 private:
  ByteSpan data_;
  std::uint8_t pattern_;
  std::uint32_t state_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

// What applying a whole, already decompressed stream gives: the new data, or
// the text of the first failing check, taken in the order the applier makes
// them (header, length sum, bytes delivered, old range, seek).
struct Reference {
  bool ok = false;
  std::string error;
  Bytes output;
};

inline std::uint64_t le64(ByteSpan bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

inline Reference reference_apply(ByteSpan old_data, ByteSpan stream) {
  Reference r;
  const std::uint64_t n = old_data.size();
  std::uint64_t old_pos = 0;
  std::size_t at = 0;
  auto fail = [&r](const char* text) {
    r.error = text;
    return r;
  };
  while (at < stream.size()) {
    if (stream.size() - at < 24) return fail("unexpected end of file");
    const std::uint64_t diff_len = le64(stream, at);
    const std::uint64_t extra_len = le64(stream, at + 8);
    const std::uint64_t stored_seek = le64(stream, at + 16);
    at += 24;
    if (extra_len > UINT64_MAX - diff_len) return fail("invalid data");
    if (diff_len + extra_len > stream.size() - at) return fail("unexpected end of file");
    if (diff_len > UINT64_MAX - old_pos) return fail("invalid data");
    if (old_pos + diff_len > n) return fail("unexpected end of file");
    for (std::uint64_t i = 0; i < diff_len; ++i) {
      r.output.push_back(static_cast<std::uint8_t>(stream[at + i] + old_data[old_pos + i]));
    }
    r.output.insert(r.output.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + diff_len),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + diff_len + extra_len));
    at += diff_len + extra_len;
    // Sign-magnitude seek. The base is at most the old length, so it and
    // the magnitude both fit in 63 bits and their difference cannot wrap.
    const std::uint64_t base = old_pos + diff_len;
    const std::uint64_t magnitude = stored_seek & ~(std::uint64_t{1} << 63);
    std::uint64_t next = 0;
    if ((stored_seek >> 63) != 0) {
      if (magnitude > base) return fail("invalid data");
      next = base - magnitude;
    } else {
      if (magnitude > static_cast<std::uint64_t>(INT64_MAX) - base) return fail("invalid data");
      next = base + magnitude;
    }
    old_pos = next;
  }
  r.ok = true;
  return r;
}

inline std::string describe(const IoResult<>& result) { return result ? "success" : result.error().text(); }

}  // namespace bindelta::fuzz
