// Pieces the fuzz targets share: splitting an input into parts, and failing
// loudly. The in-memory source with varied read sizes and the reference
// applier the targets compare the real one against are the tests' own
// (support/streams.h, support/reference.h).
//
// Every check that fails calls `fuzz_fail`, which prints what differed and
// aborts, so that libFuzzer keeps the input and the replay driver reports it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/error.h"
#include "support/bytes.h"
#include "support/reference.h"
#include "support/streams.h"

namespace bindelta::fuzz {

using namespace testing_support;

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

inline std::string describe(const IoResult<>& result) { return result ? "success" : result.error().text(); }

// `who` (the applier, or the whole operation) gave `result` and `output`;
// the reference says `expected`. They must agree on success, on the new
// data and on the error's text.
inline void check_against_reference(const std::string& who, const IoResult<>& result, const ByteBuffer& output,
                                    const Applied& expected) {
  FUZZ_CHECK(result.ok() == expected.ok,
             who + ": " + describe(result) + ", reference: " + (expected.ok ? "success" : expected.error));
  if (result.ok()) {
    FUZZ_CHECK(Bytes(output.data(), output.data() + output.size()) == expected.output, "new data differs");
  } else {
    FUZZ_CHECK(result.error().text() == expected.error, who + ": " + result.error().text() + ", reference: " + expected.error);
  }
}

}  // namespace bindelta::fuzz
